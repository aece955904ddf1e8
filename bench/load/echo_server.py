"""The server that the load scripts measure: a zyvo_server on free ports, serving the echo model
of 13 columns from MODEL_DIR (echo.zyvo, build/release/fixtures/e2e/echo_wide.zyvo), and what
they read of it."""
import json
import os
import socket
import subprocess
import tempfile


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(server, model_dir, grpc=True, **settings):
    """The started process, its REST port and its gRPC port (0 without gRPC), once it listens."""
    rest_port, grpc_port = free_port(), free_port() if grpc else 0
    settings.update(rest_port=rest_port, grpc_port=grpc_port, model_dir=model_dir)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as config:
        json.dump(settings, config)
    process = subprocess.Popen([server, config.name], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    while "[REST] Listening on port" not in process.stdout.readline():
        pass
    os.unlink(config.name)  # read once, at start-up
    return process, rest_port, grpc_port


def echo_body(rows):
    """A REST request body of ROWS x 13 values, "1.1" written out: 52 bytes a row."""
    return ('{"inputs":[{"name":"x","datatype":"FP32","shape":[%d,13],"data":[%s]}]}'
            % (rows, ",".join(["1.1"] * (rows * 13)))).encode()


def resident_bytes(process, key="VmRSS:"):
    with open("/proc/%d/status" % process.pid) as lines:
        for line in lines:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0
