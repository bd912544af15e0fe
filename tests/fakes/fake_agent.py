#!/usr/bin/python3
"""A scripted agent program. Each argument is one step, run in order:
  record=PATH     write {"argv", "env", "cwd"} as JSON to PATH
  stdin=PATH      read standard input to its end, writing its lines as a JSON list to PATH
  out=TEXT        TEXT and a line feed on standard output
  err=TEXT        TEXT and a line feed on standard error
  outhex=HEX      raw bytes on standard output
  errhex=HEX      raw bytes on standard error
  errflood=N:TEXT N lines of TEXT on standard error
  close-out       close standard output
  close-err       close standard error
  wait-stdin      read standard input to its end
  helper=PATH     start a child in this process group that keeps standard output open
                  and sleeps; its pid is written to PATH
  hang            wait for a signal forever
  signal=N        send signal N to itself
  exit=N          exit with code N
Ends with code 0 after the last step.
"""
import json
import os
import signal
import subprocess
import sys

for step in sys.argv[1:]:
    name, _, value = step.partition("=")
    if name == "record":
        with open(value, "w") as f:
            json.dump({"argv": sys.argv[1:], "env": dict(os.environ), "cwd": os.getcwd()}, f)
    elif name == "stdin":
        lines = [line.decode("utf-8", "replace").rstrip("\n") for line in sys.stdin.buffer]
        with open(value, "w") as f:
            json.dump(lines, f)
    elif name in ("out", "err"):
        stream = sys.stdout if name == "out" else sys.stderr
        stream.buffer.write(value.encode() + b"\n")
        stream.flush()
    elif name in ("outhex", "errhex"):
        stream = sys.stdout if name == "outhex" else sys.stderr
        stream.buffer.write(bytes.fromhex(value))
        stream.flush()
    elif name == "errflood":
        count, _, text = value.partition(":")
        line = text.encode() + b"\n"
        chunk = line * max(1, 65536 // len(line))
        left = int(count)
        while left > 0:
            part = chunk if left * len(line) >= len(chunk) else line * left
            sys.stderr.buffer.write(part)
            left -= len(part) // len(line)
        sys.stderr.flush()
    elif name == "close-out":
        sys.stdout.flush()
        os.close(1)
    elif name == "close-err":
        os.close(2)
    elif name == "wait-stdin":
        sys.stdin.buffer.read()
    elif name == "helper":
        sys.stdout.flush()
        helper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)
        with open(value + ".tmp", "w") as f:
            f.write(str(helper.pid))
        os.replace(value + ".tmp", value)
    elif name == "hang":
        while True:
            signal.pause()
    elif name == "signal":
        os.kill(os.getpid(), int(value))
        while True:
            signal.pause()
    elif name == "exit":
        sys.stdout.flush()
        os._exit(int(value))
    else:
        sys.stderr.write("fake_agent: unknown step " + step + "\n")
        os._exit(99)
