#!/usr/bin/python3
"""What a REST client that sends a body past the 64 MiB limit hears, and how much of it the
server takes first.

Starts SERVER (a zyvo_server binary) on the echo model (MODEL_DIR holds echo.zyvo,
build/release/fixtures/e2e/echo_wide.zyvo) and, for bodies of 100 MiB, 200 MiB and 1 GiB, declared
by Content-Length and then chunked, sends the head and then the body in pieces of 1 MiB for as
long as the server takes them (a piece it does not take within 5 s ends the sending); prints how
much was sent, how the sending ended, and the answer's status line.

  /usr/bin/python3 bench/load/large_bodies.py SERVER MODEL_DIR
"""
import socket
import sys
import time

import echo_server

server, model_dir = sys.argv[1], sys.argv[2]
process, port, _ = echo_server.start(server, model_dir, grpc=False)
piece = b" " * (1 << 20)
for chunked in (False, True):
    for size in (100 << 20, 200 << 20, 1 << 30):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(5)
            length = "Transfer-Encoding: chunked" if chunked else "Content-Length: %d" % size
            s.sendall(("POST /v2/models/echo/infer HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n"
                       % length).encode())
            sent, start, ended = 0, time.time(), "sent whole"
            try:
                while sent < size:
                    s.sendall(b"100000\r\n" + piece + b"\r\n" if chunked else piece)
                    sent += len(piece)
            except OSError as error:
                ended = error.__class__.__name__
            took = time.time() - start
            try:
                answer = s.recv(4096).split(b"\r\n")[0].decode() or "closed, no answer"
            except OSError as error:
                answer = error.__class__.__name__
            print("%s %d MiB: %d MiB sent in %.1f s (%s); %s"
                  % ("chunked" if chunked else "declared", size >> 20, sent >> 20, took, ended,
                     answer))
process.terminate()
process.wait()
