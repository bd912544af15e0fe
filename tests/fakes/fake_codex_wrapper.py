#!/usr/bin/python3
"""The shape of the npm `codex`: a script that starts the native program as its child,
with the same arguments and standard streams, passes SIGINT, SIGTERM and SIGHUP on to
it, waits for it and ends as it ended. Its child here is fake_codex.py of this folder.

Each start writes fake-codex/wrappers/<pid>.json in the working directory:
{"pid": the wrapper's pid, "child": its child's pid}.
"""
import os
import signal
import subprocess
import sys

from fake_common import write_json

HERE = os.path.join(os.getcwd(), "fake-codex", "wrappers")
os.makedirs(HERE, exist_ok=True)
server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_codex.py")
child = subprocess.Popen(["/usr/bin/python3", server] + sys.argv[1:])


def forward(signum, frame):
    try:
        child.send_signal(signum)
    except ProcessLookupError:
        pass


for forwarded in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(forwarded, forward)
write_json(os.path.join(HERE, "%d.json" % os.getpid()), {"pid": os.getpid(), "child": child.pid})
code = child.wait()
if code < 0:
    signal.signal(-code, signal.SIG_DFL)
    os.kill(os.getpid(), -code)
sys.exit(code)
