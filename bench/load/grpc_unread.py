#!/usr/bin/python3
"""Hand-made HTTP/2 clients that take their gRPC answers slowly or not at all.

Starts SERVER (a zyvo_server binary) on the echo model of 13 columns (MODEL_DIR holds echo.zyvo,
build/release/fixtures/e2e/echo_wide.zyvo) with rest_write_timeout_ms LIMIT_MS (15000) and
working_memory_budget_mb BUDGET_MB (80). Each client, half a second after the one before, opens
a connection of its own and makes one ModelInfer call of ROWS x 13 values (75,000: 3.9 MB, raw
contents) with no deadline; it reads its socket and answers the server's pings, but grants the
answer flow-control room only as it takes it, at RATE bytes a second (0: never, beyond HTTP/2's
first 64 KiB). Every second it prints the server's resident memory and the status of a REST echo
of REST_ROWS rows (102,000: a 5.3 MB body), until every call has ended or SECONDS (120) have
passed; then how each call ended, when, and how much of its answer it got.

  [LIMIT_MS=..] [BUDGET_MB=..] [ROWS=..] [REST_ROWS=..] [SECONDS=..] \\
      /usr/bin/python3 bench/load/grpc_unread.py SERVER MODEL_DIR RATE [RATE ...]
"""
import http.client
import os
import socket
import struct
import sys
import threading
import time

import echo_server

server, model_dir = sys.argv[1], sys.argv[2]
rates = [float(rate) for rate in sys.argv[3:]]
env = os.environ
rows = int(env.get("ROWS", "75000"))
rest_rows = int(env.get("REST_ROWS", "102000"))
seconds = float(env.get("SECONDS", "120"))


process, rest_port, grpc_port = echo_server.start(
    server, model_dir, rest_write_timeout_ms=int(env.get("LIMIT_MS", "15000")),
    working_memory_budget_mb=int(env.get("BUDGET_MB", "80")))


def varint(n):
    out = b""
    while True:
        byte, n = n & 0x7F, n >> 7
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def field(number, payload):  # a length-delimited protobuf field
    return varint(number << 3 | 2) + varint(len(payload)) + payload


tensor = field(1, b"x") + field(2, b"FP32") + field(3, varint(rows) + varint(13))
message = field(1, b"echo") + field(5, tensor) + field(7, struct.pack("<f", 1.1) * (rows * 13))
grpc_message = b"\0" + struct.pack(">I", len(message)) + message


def header(name, value):  # HPACK: a literal field, not indexed, new name, no Huffman
    return b"\0" + bytes([len(name)]) + name + bytes([len(value)]) + value


headers = b"".join(header(n, v) for n, v in [
    (b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"127.0.0.1"),
    (b":path", b"/inference.GRPCInferenceService/ModelInfer"),
    (b"content-type", b"application/grpc"), (b"te", b"trailers")])
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8


class Client:
    def __init__(self, rate):
        self.rate, self.got, self.ended, self.how = rate, 0, None, "still waiting"
        self.sock = socket.create_connection(("127.0.0.1", grpc_port))
        self.lock = threading.Condition()
        self.send_window, self.stream_window, self.frame_size = 65535, 65535, 16384
        self.granted, self.start = 0, None
        self.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.frame(SETTINGS, 0, 0, b"")
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def frame(self, kind, flags, stream, payload):
        with self.lock:
            self.send(struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) +
                      struct.pack(">I", stream) + payload)

    def write(self):
        self.frame(HEADERS, 0x4, 1, headers)
        sent = 0
        while sent < len(grpc_message):
            with self.lock:
                while min(self.send_window, self.stream_window) <= 0 and self.ended is None:
                    self.lock.wait(1)
                if self.ended is not None:
                    return
                size = min(self.send_window, self.stream_window, self.frame_size,
                           len(grpc_message) - sent)
                self.send_window -= size
                self.stream_window -= size
            last = sent + size == len(grpc_message)
            self.frame(DATA, 0x1 if last else 0, 1, grpc_message[sent:sent + size])
            sent += size
        self.start = time.time()

    def end(self, how):
        with self.lock:
            if self.ended is None:
                self.ended, self.how = time.time(), how
            self.lock.notify_all()

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return data

    def read(self):
        try:
            while True:
                head = self.exact(9)
                length = struct.unpack(">I", b"\0" + head[:3])[0]
                kind, flags = head[3], head[4]
                stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
                payload = self.exact(length)
                if kind == DATA:
                    self.got += length
                    self.grant()
                elif kind == HEADERS and flags & 0x1:
                    self.end("trailers")
                elif kind == RST_STREAM:
                    self.end("RST_STREAM %d" % struct.unpack(">I", payload)[0])
                elif kind == GOAWAY:
                    self.end("GOAWAY")
                elif kind == PING and not flags & 0x1:
                    self.frame(PING, 0x1, 0, payload)
                elif kind == SETTINGS and not flags & 0x1:
                    for at in range(0, length, 6):
                        key, value = struct.unpack(">HI", payload[at:at + 6])
                        with self.lock:
                            if key == 4:
                                self.stream_window += value - 65535
                            elif key == 5:
                                self.frame_size = value
                    self.frame(SETTINGS, 0x1, 0, b"")
                elif kind == WINDOW_UPDATE:
                    increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                    with self.lock:
                        if stream == 0:
                            self.send_window += increment
                        else:
                            self.stream_window += increment
                        self.lock.notify_all()
        except EOFError:
            self.end("connection closed")
        except OSError as error:
            self.end("connection %s" % error.__class__.__name__)

    def grant(self):  # room for what it has taken by now, at its rate
        if self.rate == 0 or self.start is None:
            return
        taken = min(self.got, int(self.rate * (time.time() - self.start)))
        if taken - self.granted >= 4096:
            step = struct.pack(">I", taken - self.granted)
            self.frame(WINDOW_UPDATE, 0, 0, step)
            self.frame(WINDOW_UPDATE, 0, 1, step)
            self.granted = taken


rest_body = echo_server.echo_body(rest_rows)


def rest_status():
    connection = http.client.HTTPConnection("127.0.0.1", rest_port, timeout=60)
    connection.request("POST", "/v2/models/echo/infer", rest_body)
    answer = connection.getresponse()
    answer.read()
    return answer.status


began = time.time()
print("idle: %.0f MB resident" % (echo_server.resident_bytes(process) / 1e6))
clients = []
for rate in rates:
    clients.append(Client(rate))
    time.sleep(0.5)  # one call's response made at a time: the budget holds it beside the others
while time.time() - began < seconds and any(c.ended is None for c in clients):
    # A client at a rate grants room on a clock of its own, also while no data comes.
    for c in clients:
        c.grant()
    time.sleep(1)
    print("%3.0f s: %.0f MB resident, REST echo of %d rows: %d"
          % (time.time() - began, (echo_server.resident_bytes(process) / 1e6), rest_rows, rest_status()))
for c in clients:
    print("%.0f B/s: %s at %s, %d bytes of the answer"
          % (c.rate, c.how, "%.1f s" % (c.ended - began) if c.ended else "-", c.got))
process.terminate()
process.wait()
