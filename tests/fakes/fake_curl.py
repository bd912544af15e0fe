#!/usr/bin/python3
"""A stand-in for curl that records what it was given and plays a scripted answer.

Run as: fake_curl.py CASE_DIR ARGS... (a per-case wrapper passes CASE_DIR first, so
ARGS are exactly what the caller gave curl). In CASE_DIR:
  argv.json   written: the list ARGS
  stdin       written: every byte read from standard input (to its end)
  stdout      played as it is on standard output (missing: nothing)
  stderr      played as it is on standard error (missing: nothing)
  exit        the exit status, a decimal number (missing: 0)
  stdout_size after stdout, this many bytes of "x" (a decimal number)
  no_stdin    present: exit at once without reading standard input
"""
import json
import os
import sys

case = sys.argv[1]
args = sys.argv[2:]
with open(os.path.join(case, "argv.json"), "w") as f:
    json.dump(args, f)
if os.path.exists(os.path.join(case, "no_stdin")):
    sys.exit(0)
data = sys.stdin.buffer.read()
with open(os.path.join(case, "stdin"), "wb") as f:
    f.write(data)


def play(name, stream):
    path = os.path.join(case, name)
    if os.path.exists(path):
        with open(path, "rb") as f:
            stream.write(f.read())
        stream.flush()


play("stdout", sys.stdout.buffer)
if os.path.exists(os.path.join(case, "stdout_size")):
    with open(os.path.join(case, "stdout_size")) as f:
        left = int(f.read().strip())
    chunk = b"x" * (1 << 20)
    while left > 0:
        sys.stdout.buffer.write(chunk[: min(left, len(chunk))])
        left -= len(chunk)
    sys.stdout.buffer.flush()
play("stderr", sys.stderr.buffer)
code = 0
if os.path.exists(os.path.join(case, "exit")):
    with open(os.path.join(case, "exit")) as f:
        code = int(f.read().strip())
sys.exit(code)
