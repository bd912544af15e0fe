#!/usr/bin/python3
"""A scripted `claude` in streaming-input mode.

Everything lives in the folder "fake-claude" of the working directory:
  record.json   written at start: {"argv", "env", "cwd", "session", "pid"}
  stdin.jsonl   every line received on standard input, appended as it arrives
  script.json   the steps to play, a JSON list (missing: no steps)

Steps, each an object with one key:
  {"out": V}             V on standard output as one line (a string as it is, anything
                         else as compact JSON); "@SESSION@" becomes the session id
  {"outhex": "HEX"}      raw bytes on standard output
  {"long_line": N}       N bytes of "x" and a line feed on standard output, written a
                         mebibyte at a time
  {"err": "TEXT"}        TEXT and a line feed on standard error
  {"deltas": N, "bytes": B, "progress": NAME}
                         N text_delta stream events as fast as possible, each one's text
                         the monotonic clock in nanoseconds when it was written, padded
                         with "x" to B bytes when B is given; with NAME, the file NAME in
                         "fake-claude" holds how many have been written whole so far
  {"await_lines": N}     wait until N lines in all have arrived on standard input
  {"await_eof": true}    wait for the end of standard input
  {"close_stdin": true}  close standard input (only before anything waited on it)
  {"close_stdout": true} close standard output
  {"touch": NAME}        create the empty file NAME in "fake-claude"
  {"transcript": [E...], "session": ID, "project": P, "append": B}
                         write the entries (objects, or strings as raw lines) as the
                         transcript of ID (default: this session) in project folder P
                         (default "project") under $CLAUDE_CONFIG_DIR/projects
  {"task_output": TEXT, "task": ID, "root": DIR}
                         append TEXT to DIR/claude-<euid>/x/<session>/tasks/<ID>.output
  {"exit": N}            exit with code N
  {"signal": N}          send signal N to itself
  {"hang": true}         wait for a signal forever
After the last step the program waits for the end of standard input and exits 0, as
Claude Code does when its input ends.
"""
import json
import os
import sys
import time

from fake_common import StdinLog, as_text, emit, hang, load_json, write_json

HERE = os.path.join(os.getcwd(), "fake-claude")
os.makedirs(HERE, exist_ok=True)

argv = sys.argv[1:]
session = None
for flag in ("--session-id", "--resume"):
    if flag in argv:
        session = argv[argv.index(flag) + 1]

write_json(os.path.join(HERE, "record.json"),
           {"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "session": session, "pid": os.getpid()})
stdin = StdinLog(os.path.join(HERE, "stdin.jsonl"), "fake_claude")

steps = load_json(os.path.join(HERE, "script.json"), [])

for step in steps:
    if "out" in step:
        emit(sys.stdout.buffer, as_text(step["out"]).replace("@SESSION@", session or "").encode() + b"\n")
    elif "deltas" in step:
        out = sys.stdout.buffer
        pad = step.get("bytes", 0)
        written = 0
        padding = memoryview(b"x" * pad)
        for _ in range(step["deltas"]):
            stamp = b"%d" % time.monotonic_ns()
            out.write(b'{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"'
                      + stamp)
            out.write(padding[:max(0, pad - len(stamp))])
            out.write(b'"}}}\n')
            out.flush()
            if "progress" in step:
                written += 1
                write_json(os.path.join(HERE, step["progress"]), written)
    elif "outhex" in step:
        emit(sys.stdout.buffer, bytes.fromhex(step["outhex"]))
    elif "long_line" in step:
        left = step["long_line"]
        chunk = b"x" * (1 << 20)
        while left > 0:
            sys.stdout.buffer.write(chunk[:left])
            left -= len(chunk)
        emit(sys.stdout.buffer, b"\n")
    elif "err" in step:
        emit(sys.stderr.buffer, step["err"].encode() + b"\n")
    elif "await_lines" in step:
        stdin.wait_for(lambda: stdin.lines >= step["await_lines"] or stdin.ended)
    elif "await_eof" in step:
        stdin.wait_for(lambda: stdin.ended)
    elif "close_stdin" in step:
        os.close(0)
    elif "close_stdout" in step:
        sys.stdout.flush()
        os.close(1)
    elif "touch" in step:
        open(os.path.join(HERE, step["touch"]), "w").close()
    elif "transcript" in step:
        root = os.path.join(os.environ["CLAUDE_CONFIG_DIR"], "projects", step.get("project", "project"))
        os.makedirs(root, exist_ok=True)
        path = os.path.join(root, step.get("session", session) + ".jsonl")
        with open(path, "a" if step.get("append") else "w") as f:
            for entry in step["transcript"]:
                f.write((entry if isinstance(entry, str) else json.dumps(entry, separators=(",", ":"))) + "\n")
    elif "task_output" in step:
        folder = os.path.join(step["root"], "claude-%d" % os.geteuid(), "x", session, "tasks")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, step["task"] + ".output"), "a") as f:
            f.write(step["task_output"])
    elif "exit" in step:
        sys.stdout.flush()
        os._exit(step["exit"])
    elif "signal" in step:
        os.kill(os.getpid(), step["signal"])
        hang()
    elif "hang" in step:
        hang()
    else:
        sys.stderr.write("fake_claude: unknown step %r\n" % (step,))
        os._exit(99)

stdin.wait_for(lambda: stdin.ended)
sys.stdout.flush()
os._exit(0)
