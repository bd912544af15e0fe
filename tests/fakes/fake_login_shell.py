#!/usr/bin/python3
"""A stand-in for a user's login shell.

Appends its arguments as one JSON line to $FAKE_SHELL_LOG, then, depending on its
environment:
  FAKE_SHELL_HANG=interactive|all  hang (with a child of its own) under "-i", or always;
                                   the child's pid goes to $FAKE_SHELL_CHILD_PID
  FAKE_SHELL_FAIL=1                exit 1 without running anything
  FAKE_EXPORT_<NAME>=<value>       export NAME=value to the command it runs
Otherwise it runs its last argument with /bin/sh -c and exits with its status.
"""
import json
import os
import signal
import subprocess
import sys

args = sys.argv[1:]
log = os.environ.get("FAKE_SHELL_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(args) + "\n")

hang = os.environ.get("FAKE_SHELL_HANG", "")
if hang == "all" or (hang == "interactive" and "-i" in args):
    child = subprocess.Popen([sys.executable, "-c", "import signal; signal.pause()"])
    pid_file = os.environ.get("FAKE_SHELL_CHILD_PID")
    if pid_file:
        with open(pid_file, "w") as f:
            f.write(str(child.pid))
    while True:
        signal.pause()

if os.environ.get("FAKE_SHELL_FAIL"):
    sys.exit(1)

env = dict(os.environ)
for name, value in os.environ.items():
    if name.startswith("FAKE_EXPORT_"):
        env[name[len("FAKE_EXPORT_"):]] = value
sys.exit(subprocess.call(["/bin/sh", "-c", args[-1]], env=env))
