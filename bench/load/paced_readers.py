#!/usr/bin/python3
"""REST readers that take their answer at a pace of their own, against the write limit.

Starts SERVER (a zyvo_server binary) on the echo model of 13 columns (MODEL_DIR holds echo.zyvo,
build/release/fixtures/e2e/echo_wide.zyvo) with its default write limit, asks each reader's
request of 50,000 rows (an answer of 11.7 MB) at once, and reads each answer at its own rate in
bytes a second, with the default receive buffer, for at most SECONDS (0: to the end); prints what
each got and how its connection ended: "eof" once the whole answer came, "reset" when the server
cut it, "reading" when the reader stopped at SECONDS with the connection still open.

  /usr/bin/python3 bench/load/paced_readers.py SERVER MODEL_DIR SECONDS RATE [RATE ...]
"""
import json
import socket
import subprocess
import sys
import tempfile
import threading
import time

server, model_dir, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
rates = [float(rate) for rate in sys.argv[4:]]
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
config = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
json.dump({"rest_port": port, "grpc_port": 0, "model_dir": model_dir}, config)
config.close()
process = subprocess.Popen([server, config.name], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
while "[REST] Listening on port" not in process.stdout.readline():
    pass
rows = 50000
body = ('{"inputs":[{"name":"x","datatype":"FP32","shape":[%d,13],"data":[%s]}]}'
        % (rows, ",".join(["1.1"] * (rows * 13)))).encode()
request = ("POST /v2/models/echo/infer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
results = {}


def read(rate):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        s.settimeout(0.05)
        got, start, ended = 0, time.time(), "reading"
        while seconds == 0 or time.time() - start < seconds:
            due = start + got / rate
            if due > time.time():
                time.sleep(due - time.time())
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                ended = "reset"
                break
            if not chunk:
                ended = "eof"
                break
            got += len(chunk)
        results[rate] = (got, time.time() - start, ended)


threads = [threading.Thread(target=read, args=(rate,)) for rate in rates]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for rate in rates:
    got, took, ended = results[rate]
    print("%.0f B/s: %d bytes in %.0f s, %s" % (rate, got, took, ended))
process.terminate()
process.wait()
