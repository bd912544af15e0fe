#!/usr/bin/python3
"""A scripted `amp`: the streaming-input mode and the thread commands.

Everything lives in the folder "fake-amp" of the working directory ($FAKE_AMP_DIR when
set, as a test's wrapper does for the help probe, which runs in no task folder):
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
                  {"touch": NAME} first create the empty file NAME in "fake-amp"
                  {"await_path": P} then wait until the file P exists

Streaming steps, each an object with one key:
  {"out": V}             V on standard output as one line (a string as it is, anything
                         else as compact JSON)
  {"outhex": "HEX"}      raw bytes on standard output
  {"err": "TEXT"}        TEXT and a line feed on standard error
  {"errhex": "HEX"}      raw bytes on standard error
  {"await_lines": N}     wait until N lines in all have arrived on standard input
  {"await_eof": true}    wait for the end of standard input
  {"await_signals": N}   wait until N SIGINTs in all have arrived
  {"await_path": P}      wait until the file P exists
  {"deltas": N, "every_us": U}
                         N assistant lines with one text block each, U microseconds apart
                         (as fast as possible without U), each text the monotonic clock in
                         nanoseconds when it was written
  {"exit": N}            exit with code N
  {"hang": true}         wait for a signal forever
  {"login_flow": true}   what Amp does without a login: its login notice, a URL and
                         "When prompted, paste your code here: " on standard output; then
                         its first input line is taken as the code ("Login failed: ..." on
                         standard error, exit 1); the end of its input does not end it
After the last step the program waits for the end of standard input and exits 0, as
Amp does when its input ends.

`--help` prints a help on standard output, as Amp does, that offers --effort unless
$FAKE_AMP_NO_EFFORT is set; then --effort is refused as Amp releases without it do
("Error: error: unknown option '--effort'", exit 1). With $FAKE_AMP_DIR each probe is
recorded in probes.jsonl.
"""
import json
import os
import signal
import sys
import time

from fake_common import StdinLog, as_text, emit, hang, load_json, write_json

HERE = os.environ.get("FAKE_AMP_DIR") or os.path.join(os.getcwd(), "fake-amp")
argv = sys.argv[1:]
NO_EFFORT = bool(os.environ.get("FAKE_AMP_NO_EFFORT"))

if argv == ["--help"]:
    if os.environ.get("FAKE_AMP_DIR"):
        os.makedirs(HERE, exist_ok=True)
        with open(os.path.join(HERE, "probes.jsonl"), "a") as f:
            f.write(json.dumps({"argv": argv, "pid": os.getpid()}) + "\n")
    options = ["-m, --mode <value>", "--fast", "-x, --execute [message]", "--stream-json",
               "--stream-json-thinking", "--stream-json-input"]
    if not NO_EFFORT:
        options.insert(1, "--effort <value>")
    emit(sys.stdout.buffer, ("Usage: amp [options] [command]\n\nOptions:\n" +
                             "".join("  %s\n" % o for o in options)).encode())
    os._exit(0)
if NO_EFFORT and "--effort" in argv:
    emit(sys.stderr.buffer, b"Error: error: unknown option '--effort'\n")
    os._exit(1)

os.makedirs(HERE, exist_ok=True)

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


def await_path(path):
    for _ in range(60000):
        if os.path.exists(path):
            return
        time.sleep(0.01)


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
    if "touch" in answer:
        open(os.path.join(HERE, answer["touch"]), "w").close()
    if "await_path" in answer:
        await_path(answer["await_path"])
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
    elif "await_path" in step:
        await_path(step["await_path"])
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
    elif "login_flow" in step:
        emit(sys.stdout.buffer, b"No API key found. Starting login flow...\n"
             b"If your browser does not open automatically, visit:\n\n"
             b"https://example.invalid/auth/cli-login?authToken=6f0c3e\n\n"
             b"When prompted, paste your code here: ")
        # Its first input line is the code, whenever it came; the end of the input is not
        # a code: it goes on waiting.
        wait_for(lambda: stdin.lines >= 1)
        emit(sys.stderr.buffer, b"\nLogin failed: That code looks incomplete. "
             b"Copy the full code from the browser and try again.\n")
        os._exit(1)
    else:
        sys.stderr.write("fake_amp: unknown step %r\n" % (step,))
        os._exit(99)

wait_for(lambda: stdin.ended)
sys.stdout.flush()
os._exit(0)
