#!/usr/bin/python3
"""A scripted `amp`: the streaming-input mode and the thread commands.

Everything lives in the folder "fake-amp" of the working directory:
  calls.jsonl   one line per run: {"argv", "cwd", "pid"}
  record.json   written when streaming starts: {"argv", "env", "cwd", "pid"}
  stdin.jsonl   every line received on standard input, appended as it arrives
  signals.log   "INT" and a line feed for every SIGINT received (the program goes on)
  script.json   the steps the streaming mode plays, a JSON list (missing: no steps)
  threads.json  the answers of the thread commands: {"list": [A...], "export": [A...],
                "new": [A...]}; the n-th run of a command plays its n-th answer (the last
                one once they run out); a command without answers prints nothing and
                exits 0. An answer is an object:
                  {"out": V}    V on standard output (a string as it is, anything else
                                as compact JSON)
                  {"err": TEXT} TEXT and a line feed on standard error
                  {"exit": N}   the exit code (default 0)
                  {"hang": true} wait forever instead of exiting

Streaming steps, each an object with one key:
  {"out": V}             V on standard output as one line (a string as it is, anything
                         else as compact JSON)
  {"outhex": "HEX"}      raw bytes on standard output
  {"err": "TEXT"}        TEXT and a line feed on standard error
  {"errhex": "HEX"}      raw bytes on standard error
  {"await_lines": N}     wait until N lines in all have arrived on standard input
  {"await_eof": true}    wait for the end of standard input
  {"await_signals": N}   wait until N SIGINTs in all have arrived
  {"deltas": N, "every_us": U}
                         N assistant lines with one text block each, U microseconds apart
                         (as fast as possible without U), each text the monotonic clock in
                         nanoseconds when it was written
  {"exit": N}            exit with code N
  {"hang": true}         wait for a signal forever
After the last step the program waits for the end of standard input and exits 0, as
Amp does when its input ends.
"""
import json
import os
import signal
import sys
import time

from fake_common import StdinLog, as_text, emit, hang, load_json, write_json

HERE = os.path.join(os.getcwd(), "fake-amp")
os.makedirs(HERE, exist_ok=True)
argv = sys.argv[1:]

signals_seen = 0


def on_interrupt(signum, frame):
    global signals_seen
    signals_seen += 1
    with open(os.path.join(HERE, "signals.log"), "a") as f:
        f.write("INT\n")


signal.signal(signal.SIGINT, on_interrupt)


def append_line(name, value):
    with open(os.path.join(HERE, name), "a") as f:
        f.write(json.dumps(value, separators=(",", ":")) + "\n")


append_line("calls.jsonl", {"argv": argv, "cwd": os.getcwd(), "pid": os.getpid()})

# ---------------------------------------------------------------------------------
# Thread commands.

if "--stream-json-input" not in argv:
    if len(argv) < 2 or argv[0] != "threads" or argv[1] not in ("list", "export", "new"):
        sys.stderr.write("fake_amp: unknown command %r\n" % (argv,))
        os._exit(2)
    command = argv[1]
    earlier = 0
    with open(os.path.join(HERE, "calls.jsonl")) as f:
        for line in f:
            call = json.loads(line)["argv"]
            if len(call) > 1 and call[0] == "threads" and call[1] == command:
                earlier += 1
    answers = load_json(os.path.join(HERE, "threads.json"), {}).get(command, [])
    answer = answers[min(earlier - 1, len(answers) - 1)] if answers else {}
    if "out" in answer:
        emit(sys.stdout.buffer, as_text(answer["out"]).encode())
    if "err" in answer:
        emit(sys.stderr.buffer, answer["err"].encode() + b"\n")
    if answer.get("hang"):
        hang()
    os._exit(answer.get("exit", 0))

# ---------------------------------------------------------------------------------
# Streaming mode.

write_json(os.path.join(HERE, "record.json"), {"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid()})
stdin = StdinLog(os.path.join(HERE, "stdin.jsonl"), "fake_amp")


def wait_for(predicate):
    # Short waits: a SIGINT handler runs between them.
    stdin.wait_for(predicate, poll=0.01)


steps = load_json(os.path.join(HERE, "script.json"), [])

stdin.start()
for step in steps:
    if "out" in step:
        emit(sys.stdout.buffer, as_text(step["out"]).encode() + b"\n")
    elif "outhex" in step:
        emit(sys.stdout.buffer, bytes.fromhex(step["outhex"]))
    elif "err" in step:
        emit(sys.stderr.buffer, step["err"].encode() + b"\n")
    elif "errhex" in step:
        emit(sys.stderr.buffer, bytes.fromhex(step["errhex"]))
    elif "await_lines" in step:
        wait_for(lambda: stdin.lines >= step["await_lines"] or stdin.ended)
    elif "await_eof" in step:
        wait_for(lambda: stdin.ended)
    elif "await_signals" in step:
        wait_for(lambda: signals_seen >= step["await_signals"])
    elif "deltas" in step:
        out = sys.stdout.buffer
        pause = step.get("every_us", 0) / 1e6
        for _ in range(step["deltas"]):
            out.write(b'{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"%d"}]}}\n'
                      % time.monotonic_ns())
            out.flush()
            if pause:
                time.sleep(pause)
    elif "exit" in step:
        sys.stdout.flush()
        os._exit(step["exit"])
    elif "hang" in step:
        hang()
    else:
        sys.stderr.write("fake_amp: unknown step %r\n" % (step,))
        os._exit(99)

wait_for(lambda: stdin.ended)
sys.stdout.flush()
os._exit(0)
