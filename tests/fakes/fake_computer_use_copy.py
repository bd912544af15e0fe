#!/usr/bin/python3
"""Stands in for the relaunched copy of the Computer Use helper, for bridge tests.

Started by a bridge as the bundle's executable with the copy's arguments
("request-child", "status", "--socket", P). Its standard streams are the null device, so
it reports through files: FAKE_COPY_REPORT names a file that gets one line per fact.
FAKE_COPY_MODE picks the behaviour:
  exit       end at once without connecting
  stranger   a child process connects first (and records whether the bridge closed it
             without reading), then this process connects and answers one frame
  linger     answer one frame, then keep running after the bridge closes the connection
"""
import os
import socket
import struct
import sys
import time


def report(line):
    path = os.environ.get("FAKE_COPY_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def socket_path():
    args = sys.argv[1:]
    return args[args.index("--socket") + 1]


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def answer_one(path, reply):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    header = read_exactly(conn, 4)
    (length,) = struct.unpack(">I", header)
    request = read_exactly(conn, length)
    report("request " + request.decode())
    conn.sendall(struct.pack(">I", len(reply)) + reply)
    return conn


def main():
    mode = os.environ.get("FAKE_COPY_MODE", "exit")
    report("started %d" % os.getpid())
    path = socket_path()
    if mode == "exit":
        return
    reply = b'{"success":true,"summary":"from the fake copy"}'
    if mode == "stranger":
        pid = os.fork()
        if pid == 0:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            s.settimeout(5)
            try:
                closed = s.recv(1) == b""
            except OSError:
                closed = False
            report("stranger closed" if closed else "stranger kept")
            os._exit(0)
        os.waitpid(pid, 0)
        conn = answer_one(path, reply)
        while conn.recv(4096):
            pass
        return
    if mode == "linger":
        conn = answer_one(path, reply)
        while conn.recv(4096):
            pass
        report("closed")
        time.sleep(60)


main()
