#!/usr/bin/python3
"""An agent program asked for a commit message. Its arguments are the agent's own, so it
is steered through the environment:
  FAKE_AGENT_RECORD   write {"argv", "env", "cwd", "settings"} as JSON to this path;
                      "settings" is the content of the file after --settings-file, or null
  FAKE_AGENT_STDOUT   written to standard output as it is
  FAKE_AGENT_STDERR   written to standard error as it is
  FAKE_AGENT_EXIT     exit code (default 0)
  FAKE_AGENT_HANG     when set, wait for a signal forever after recording
"""
import json
import os
import signal
import sys

args = sys.argv[1:]
record = os.environ.get("FAKE_AGENT_RECORD")
if record:
    settings = None
    if "--settings-file" in args:
        with open(args[args.index("--settings-file") + 1]) as f:
            settings = f.read()
    with open(record, "w") as f:
        json.dump({"argv": args, "env": dict(os.environ), "cwd": os.getcwd(), "settings": settings}, f)
sys.stdout.write(os.environ.get("FAKE_AGENT_STDOUT", ""))
sys.stdout.flush()
sys.stderr.write(os.environ.get("FAKE_AGENT_STDERR", ""))
sys.stderr.flush()
if os.environ.get("FAKE_AGENT_HANG"):
    while True:
        signal.pause()
sys.exit(int(os.environ.get("FAKE_AGENT_EXIT", "0")))
