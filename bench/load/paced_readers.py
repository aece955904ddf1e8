#!/usr/bin/python3
"""REST readers that take their answer at a pace of their own, against the write limit.

Starts SERVER (a zyvo_server binary) on the echo model of 13 columns (MODEL_DIR holds echo.zyvo,
build/release/fixtures/e2e/echo_wide.zyvo) with its default write limit, asks each reader's
request of ROWS rows (50,000 unless the environment says otherwise: an answer of 11.7 MB) at
once, and reads each answer at its own rate in bytes a second (0: it reads nothing), with the
default receive buffer (or RCVBUF bytes), for at most SECONDS (0: to the end); prints what each got
and how its connection ended: "eof" once the whole answer came, "reset" when the server cut it,
"reading" when the reader stopped at SECONDS with the connection still open. The server's
configuration may be given as LIMIT_MS (its rest_write_timeout_ms).

  [ROWS=N] [RCVBUF=N] [LIMIT_MS=N] /usr/bin/python3 bench/load/paced_readers.py SERVER MODEL_DIR \
      SECONDS RATE [RATE ...]
"""
import errno
import os
import socket
import sys
import threading
import time

import echo_server

server, model_dir, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
rates = [float(rate) for rate in sys.argv[4:]]
settings = {}
if "LIMIT_MS" in os.environ:
    settings["rest_write_timeout_ms"] = int(os.environ["LIMIT_MS"])
process, port, _ = echo_server.start(server, model_dir, grpc=False, **settings)
rows = int(os.environ.get("ROWS", "50000"))
receive_buffer = int(os.environ.get("RCVBUF", "0"))
body = echo_server.echo_body(rows)
request = ("POST /v2/models/echo/infer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
results = {}


def read(rate):
    with socket.socket() as s:
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        s.settimeout(0.05)
        got, start, ended = 0, time.time(), "reading"
        while seconds == 0 or time.time() - start < seconds:
            if rate == 0:  # takes nothing; only the reset's error shows
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == errno.ECONNRESET:
                    ended = "reset"
                    break
                time.sleep(0.05)
                continue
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
