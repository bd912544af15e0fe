#!/usr/bin/python3
"""An agent program asked once for its models or its version: it prints what its script
says for the arguments it was given and exits.

The script is the JSON file named by FAKE_CATALOG (tests start the fake through a small
wrapper named like the agent's command, which sets it):
  {"calls": PATH,             every run appends {"argv", "env", "pid", "stdin"} here
   "runs": [RUN, ...]}        the first RUN whose "args" equal the arguments is played
RUN, every key but "args" optional:
  "args": [TEXT, ...]
  "out": TEXT / "err": TEXT         written as they are (no line feed added)
  "outhex": HEX / "errhex": HEX     raw bytes
  "lines": N                        N numbered model lines "* model-I - Model I" on stdout
  "orphan": PATH                    a child that holds stdout and stderr and sleeps; its
                                    pid is written to PATH
  "hang": true                      sleep until killed after writing (pid in "hang_pid")
  "hang_pid": PATH
  "exit": N                         exit code (default 0)
A run with no matching RUN prints "error: unknown command" on stderr and exits 2.
"""
import json
import os
import signal
import sys

args = sys.argv[1:]
with open(os.environ["FAKE_CATALOG"]) as f:
    script = json.load(f)

stdin = sys.stdin.buffer.read().decode("utf-8", "replace") if not sys.stdin.isatty() else ""
if script.get("calls"):
    with open(script["calls"], "a") as f:
        f.write(json.dumps({"argv": args, "env": dict(os.environ), "pid": os.getpid(), "stdin": stdin}) + "\n")

run = next((r for r in script.get("runs", []) if r.get("args") == args), None)
if run is None:
    sys.stderr.write("error: unknown command\n")
    sys.exit(2)

out = sys.stdout.buffer
err = sys.stderr.buffer
out.write(run.get("out", "").encode())
out.write(bytes.fromhex(run.get("outhex", "")))
for i in range(run.get("lines", 0)):
    out.write(b"* model-%d - Model %d\n" % (i, i))
err.write(run.get("err", "").encode())
err.write(bytes.fromhex(run.get("errhex", "")))
out.flush()
err.flush()

if "orphan" in run:
    pid = os.fork()
    if pid == 0:
        while True:
            signal.pause()
    with open(run["orphan"], "w") as f:
        f.write(str(pid))

if run.get("hang"):
    if "hang_pid" in run:
        with open(run["hang_pid"], "w") as f:
            f.write(str(os.getpid()))
    while True:
        signal.pause()

sys.exit(run.get("exit", 0))
