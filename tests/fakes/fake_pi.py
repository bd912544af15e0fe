#!/usr/bin/python3
"""A stand-in for Pi and Oh My Pi in RPC mode.

Everything lives in <cwd>/fake-pi/: the script script.json tells the fake what to do;
the fake records argv.json, pid.json, env.json and every stdin line in stdin.jsonl (the session
copy run, started with --fork, records copy-argv.json and copy-stdin.jsonl instead).

script.json (every key optional):
  "start": items played before any input is read
  "silent": true: never answer anything
  "sessions": {"<file>": "<sessionId>"}: the session table; the live session starts
      at "current" (a file, default "/s/new.jsonl" with id "new")
  "sessionName", "contextWindow": reported by get_state ("noSessionFile": true leaves
      the session file out)
  "stats": the data of get_session_stats; "stats": null makes it fail
  "messages": the fork-message list (objects with entryId)
  "responses": {"<type>": response object without id}: replaces the default answer
  "on": {"<type>": items}: played after answering a command of that type
  "copy": the copy run's reply (without id), default a success naming /s/copy.jsonl
Items: a JSON object is written as one compact line; {"raw": text} writes the text and
a line feed ({"raw_latin1": text} as Latin-1 bytes); {"chunks": object, "pieces": n} writes the object as n rpc_chunk frames;
{"chunk": frame} writes one frame as given; {"stderr": text} writes a stderr line ({"stderr_latin1": text} as Latin-1 bytes);
{"deltas": n} writes n text deltas, each the monotonic clock in nanoseconds when written;
{"exit": code} exits; {"sleep": seconds} pauses; {"orphan": path} starts a child that keeps
standard output open and sleeps, writing its pid to path.
"""
import base64
import json
import os
import sys
import time

from fake_common import load_json

DIR = os.path.join(os.getcwd(), "fake-pi")


def load_script():
    return load_json(os.path.join(DIR, "script.json"), {})


def record(name, value):
    os.makedirs(DIR, exist_ok=True)
    with open(os.path.join(DIR, name), "w") as f:
        json.dump(value, f)


def append(name, line):
    with open(os.path.join(DIR, name), "a") as f:
        f.write(line + "\n")


def write_stdout(data):
    try:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader has gone (for example after a line it refused): stay alive and quiet, so that
        # what the driver does next never races against this process's own error output.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def out(line):
    write_stdout((line + "\n").encode())


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def play(items):
    for item in items or []:
        if "raw" in item and len(item) == 1:
            out(item["raw"])
        elif "chunks" in item:
            data = compact(item["chunks"]).encode()
            n = item.get("pieces", 3)
            size = -(-len(data) // n)
            for i in range(n):
                piece = data[i * size:(i + 1) * size]
                out(compact({"type": "rpc_chunk", "chunkId": "c1", "index": i, "count": n,
                             "byteLength": len(data), "data": base64.b64encode(piece).decode()}))
        elif "raw_latin1" in item:
            write_stdout(item["raw_latin1"].encode("latin-1") + b"\n")
        elif "chunk" in item:
            out(compact(item["chunk"]))
        elif "stderr_latin1" in item:
            sys.stderr.buffer.write(item["stderr_latin1"].encode("latin-1") + b"\n")
            sys.stderr.flush()
        elif "stderr" in item:
            sys.stderr.write(item["stderr"] + "\n")
            sys.stderr.flush()
        elif "exit" in item:
            sys.exit(item["exit"])
        elif "deltas" in item:
            for _ in range(item["deltas"]):
                out('{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"%d"}}'
                    % time.monotonic_ns())
        elif "sleep" in item:
            time.sleep(item["sleep"])
        elif "orphan" in item:
            child = os.fork()
            if child == 0:
                while True:
                    time.sleep(1)
            with open(item["orphan"], "w") as f:
                f.write(str(child))
        else:
            out(compact(item))


def copy_run(script):
    record("copy-argv.json", sys.argv[1:])
    record("copy-pid.json", os.getpid())
    line = sys.stdin.readline()
    append("copy-stdin.jsonl", line.rstrip("\n"))
    reply = script.get("copy", {"type": "response", "success": True,
                                "data": {"sessionId": "copy", "sessionFile": "/s/copy.jsonl"}})
    out(compact(dict(reply, id="orvo-clone")))
    while True:  # stays until killed
        time.sleep(1)


def main():
    script = load_script()
    if "--fork" in sys.argv:
        copy_run(script)
        return
    record("argv.json", sys.argv[1:])
    record("pid.json", os.getpid())
    record("env.json", {k: v for k, v in os.environ.items() if k.startswith(("PI_", "ORVO_"))})
    play(script.get("start"))
    sessions = dict(script.get("sessions", {}))
    current = script.get("current", "/s/new.jsonl")
    sessions.setdefault(current, "new")
    forks = 0
    for line in sys.stdin:
        line = line.rstrip("\n")
        append("stdin.jsonl", line)
        if script.get("silent"):
            continue
        cmd = json.loads(line)
        kind = cmd.get("type")
        if kind == "extension_ui_response":
            continue
        data = {}
        response = {"type": "response", "command": kind, "success": True}
        if kind == "get_state":
            data = {"sessionId": sessions.get(current, os.path.basename(current)), "sessionFile": current,
                    "model": {"contextWindow": script.get("contextWindow", 0)}}
            if script.get("noSessionFile"):
                del data["sessionFile"]
            if "sessionName" in script:
                data["sessionName"] = script["sessionName"]
        elif kind == "switch_session":
            current = cmd["sessionPath"]
            data = {"cancelled": False}
        elif kind == "get_session_stats":
            if script.get("stats", {}) is None:
                response = {"type": "response", "success": False, "error": "no stats"}
            else:
                data = script.get("stats", {})
        elif kind in ("get_fork_messages", "get_branch_messages"):
            data = {"messages": script.get("messages", [])}
        elif kind in ("fork", "branch", "clone"):
            forks += 1
            current = "/s/fork-%d.jsonl" % forks
            sessions[current] = "fork-%d" % forks
            data = {"cancelled": False}
        if data:
            response["data"] = data
        response = dict(script.get("responses", {}).get(kind, response))
        response["id"] = cmd.get("id")
        out(compact(response))
        play(script.get("on", {}).get(kind))


if __name__ == "__main__":
    main()
