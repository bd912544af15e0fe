#!/usr/bin/python3
"""A stand-in for the Computer Use helper's one-shot request modes ("status",
"request-permissions"): it reads its standard input to the end, records what it got,
and answers as scripted.

$FAKE_HELPER_RECORD: a file to which one JSON line is appended per run:
  {"argv": [argv0, ...], "stdin": "<what it read>", "cwd": "<its working folder>"}
$FAKE_HELPER_SCRIPT: a JSON file read at each run (so one daemon can be tried against
several answers); every member is optional:
  "stdout"       text written to standard output as it is (default {"success":true})
  "stdoutBytes"  instead of "stdout": that many bytes of "x"
  "padTo"        spaces after "stdout" up to that many bytes in all
  "stderr"       text written to standard error
  "exit"         exit status (default 0)
  "hang"         true: never answer (sleeps until killed)
"""
import json
import os
import sys
import time

stdin = sys.stdin.buffer.read()

record = os.environ.get("FAKE_HELPER_RECORD")
if record:
    with open(record, "a") as f:
        f.write(json.dumps({"argv": sys.argv, "stdin": stdin.decode("utf-8", "replace"),
                            "cwd": os.getcwd()}) + "\n")

script = {}
script_path = os.environ.get("FAKE_HELPER_SCRIPT")
if script_path and os.path.exists(script_path):
    with open(script_path) as f:
        script = json.load(f)

if script.get("hang"):
    while True:
        time.sleep(3600)

out = sys.stdout.buffer
if "stdoutBytes" in script:
    remaining = int(script["stdoutBytes"])
    chunk = b"x" * 65536
    while remaining > 0:
        n = min(remaining, len(chunk))
        out.write(chunk[:n])
        remaining -= n
else:
    text = script.get("stdout", '{"success":true}').encode()
    out.write(text)
    pad = int(script.get("padTo", 0)) - len(text)
    while pad > 0:
        n = min(pad, 65536)
        out.write(b" " * n)
        pad -= n
out.flush()
if "stderr" in script:
    sys.stderr.write(script["stderr"])
    sys.stderr.flush()
sys.exit(int(script.get("exit", 0)))
