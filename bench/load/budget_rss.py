#!/usr/bin/python3
"""Peak resident memory of a fresh server under concurrent large requests.

Starts SERVER (a zyvo_server binary) on the echo model of 13 columns with
working_memory_budget_mb BUDGET, sends one request to warm it up, then CLIENTS requests of ROWS
rows at once over TRANSPORT (rest: "1.1" written out, 52 bytes a row; grpc: raw contents, 52 bytes
a row), and prints the server's resident memory before them, its peak while they ran, and how
they were answered.

  /usr/bin/python3 bench/load/budget_rss.py SERVER MODEL_DIR rest 64 134000 64
  /usr/bin/python3 bench/load/budget_rss.py SERVER MODEL_DIR grpc 64 75000 64

MODEL_DIR holds echo.zyvo (build/release/fixtures/e2e/echo_wide.zyvo). gRPC needs the Python
code generated from proto/open_inference_grpc.proto on PYTHONPATH (see the README's gRPC
section).
"""
import collections
import socket
import struct
import sys
import threading

import echo_server
from echo_server import echo_body, resident_bytes

server, model_dir, transport = sys.argv[1], sys.argv[2], sys.argv[3]
clients, rows, budget = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])


process, rest_port, grpc_port = echo_server.start(server, model_dir,
                                                  working_memory_budget_mb=budget)
if transport == "rest":
    body = echo_body(rows)
    head = ("POST /v2/models/echo/infer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    size = len(body)

    def ask():
        with socket.create_connection(("127.0.0.1", rest_port)) as s:
            s.sendall(head + body)
            answer = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                answer += chunk
        return answer.split(b" ", 2)[1].decode() if answer else "closed"
else:
    import grpc
    import open_inference_grpc_pb2 as oip
    import open_inference_grpc_pb2_grpc as oip_grpc
    request = oip.ModelInferRequest(model_name="echo")
    request.inputs.add(name="x", datatype="FP32", shape=[rows, 13])
    request.raw_input_contents.append(struct.pack("<f", 1.1) * (rows * 13))
    size = request.ByteSize()

    def ask():
        channel = grpc.insecure_channel("127.0.0.1:%d" % grpc_port)
        try:
            oip_grpc.GRPCInferenceServiceStub(channel).ModelInfer(request, timeout=120)
            return "OK"
        except grpc.RpcError as error:
            return error.code().name

ask()
with open("/proc/%d/clear_refs" % process.pid, "w") as refs:
    refs.write("5")
before = resident_bytes(process)
answers = collections.Counter()
lock = threading.Lock()


def client():
    answer = ask()
    with lock:
        answers[answer] += 1


threads = [threading.Thread(target=client) for _ in range(clients)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
peak = resident_bytes(process, "VmHWM:")
print("%s: %d x %.1f MB, budget %d MiB: idle %.0f MB, peak %.0f MB (%.0f MB beyond idle + "
      "budget), answers %s" % (transport, clients, size / 1e6, budget, before / 1e6, peak / 1e6,
                               (peak - before - (budget << 20)) / 1e6, dict(answers)))
process.terminate()
process.wait()
