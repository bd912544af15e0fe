#!/usr/bin/python3
"""A scripted `codex app-server --stdio`: JSON-RPC, one JSON object per line.

Everything lives in the folder "fake-codex" of the working directory:
  starts/<pid>.json   written at start: {"argv", "env", "cwd", "pid"}
  config.json         what to play (missing: answer requests and wait for end of input)
Once "initialize" arrives the server knows its role: "title" when its clientInfo name
is "orvo-title", else "main". Then, in the folder of its role:
  record.json         {"argv", "env", "cwd", "pid"}
  stdin.jsonl         every line received on standard input, as it arrived

config.json: {"main": ROLE, "title": ROLE}, each ROLE an object with optional keys:
  "thread": T       the thread answered to thread/start (default {"id": "thr-1",
                    "turns": []}); thread/resume answers {"id": <threadId>} plus T's other
                    members
  "answers": {M: A} the answer to requests of method M: null (never answered), or an
                    object with "result" or "error", sent with the request's id
  "turn_started": B whether turn/start is followed by turn/started (default true)
  "message": TEXT   (title role) the final agent message of the turn (default "Title")
  "status": S       (title role) the turn's final status (default "completed")
  "script": [STEP]  steps played in order, from the start
Steps, each an object:
  {"out": V}           V as one line on standard output (a string as it is, anything
                       else as compact JSON); "@THREAD@" becomes the thread id and
                       "@TURN@" the last turn id
  {"outhex": "HEX"}    raw bytes on standard output
  {"err": TEXT}        TEXT and a line feed on standard error
  {"await": M}         wait for the next message of method M not awaited before
  {"await_answer": I}  wait until an answer (no method) with id I has arrived
  {"await_lines": N}   wait until N lines in all have arrived
  {"await_eof": true}  wait for the end of standard input
  {"await_path": P}    wait until the file P exists
  {"reply": M, "result": R}
                       answer the latest request of method M (one that "answers" left
                       unanswered) with the result R
  {"deltas": N}        N item/agentMessage/delta notifications as fast as possible, each
                       delta the monotonic clock in nanoseconds when it was written
  {"exit": N}          exit with code N
  {"signal": N}        send signal N to itself
  {"hang": true}       wait for a signal forever
  {"orphan": PATH}     start a child that keeps standard output open and sleeps; its
                       pid is written to PATH
After the last step the program waits for the end of standard input and exits 0.
"""
import json
import os
import sys
import threading
import time

from fake_common import as_text, hang, load_json, write_json

HERE = os.path.join(os.getcwd(), "fake-codex")
os.makedirs(os.path.join(HERE, "starts"), exist_ok=True)
RECORD = {"argv": sys.argv[1:], "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid()}


write_json(os.path.join(HERE, "starts", "%d.json" % os.getpid()), RECORD)

config = load_json(os.path.join(HERE, "config.json"), {})

out_lock = threading.Lock()
cond = threading.Condition()
state = {"role": None, "lines": 0, "eof": False, "methods": {}, "answers": set(), "thread": None, "turn": None,
         "turns": 0, "requests": {}}
role_config = {}
role_known = threading.Event()
log = None


def emit_bytes(data):
    with out_lock:
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except OSError:
            pass  # the reader went away; Codex writes on regardless


def send(value):
    emit_bytes(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")


def answer(request, default):
    method = request["method"]
    answers = role_config.get("answers", {})
    if method in answers:
        chosen = answers[method]
        if chosen is None:
            return False
        reply = {"id": request["id"]}
        reply.update(chosen)
        send(reply)
        return True
    send({"id": request["id"], "result": default})
    return True


def begin_role(name):
    global role_config, log
    role_config = config.get(name, {})
    folder = os.path.join(HERE, name)
    os.makedirs(folder, exist_ok=True)
    write_json(os.path.join(folder, "record.json"), RECORD)
    log = open(os.path.join(folder, "stdin.jsonl"), "ab")
    state["role"] = name
    role_known.set()


def start_turn(params):
    state["turns"] += 1
    turn = "turn-%d" % state["turns"]
    state["turn"] = turn
    return turn


def on_request(message):
    method = message["method"]
    params = message.get("params") or {}
    with cond:
        state["requests"][method] = message["id"]
    if method == "initialize":
        answer(message, {"userAgent": "fake-codex/0.0.0"})
    elif method == "thread/start":
        thread = dict(role_config.get("thread", {"id": "thr-1", "turns": []}))
        if state["role"] == "title":
            thread = {"id": "title-thr", "turns": []}
        state["thread"] = thread.get("id")
        answer(message, {"thread": thread})
    elif method == "thread/resume":
        thread = dict(role_config.get("thread", {"turns": []}))
        thread["id"] = params.get("threadId")
        state["thread"] = thread["id"]
        answer(message, {"thread": thread})
    elif method == "turn/start":
        turn = start_turn(params)
        if answer(message, {"turn": {"id": turn, "status": "inProgress", "items": []}}):
            if role_config.get("turn_started", True):
                send({"method": "turn/started", "params": {"threadId": params.get("threadId"),
                                                           "turn": {"id": turn, "status": "inProgress"}}})
            if state["role"] == "title":
                thread = params.get("threadId")
                send({"method": "item/completed", "params": {"threadId": thread, "turnId": turn, "item": {
                    "type": "agentMessage", "id": "msg-1", "text": role_config.get("message", "Title")}}})
                send({"method": "turn/completed", "params": {"threadId": thread, "turn": {
                    "id": turn, "status": role_config.get("status", "completed")}}})
    elif method == "thread/fork":
        answer(message, {"thread": {"id": "thr-fork-%s" % params.get("lastTurnId"), "turns": []}})
    elif method == "thread/backgroundTerminals/list":
        answer(message, {"data": [], "nextCursor": None})
    elif method == "thread/backgroundTerminals/terminate":
        answer(message, {"terminated": True})
    else:
        answer(message, {})


def read_stdin():
    pending = []
    for raw in sys.stdin.buffer:
        line = raw if raw.endswith(b"\n") else raw + b"\n"
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if state["role"] is None:
            pending.append(line)
            if isinstance(message, dict) and message.get("method") == "initialize":
                name = ((message.get("params") or {}).get("clientInfo") or {}).get("name")
                begin_role("title" if name == "orvo-title" else "main")
                for p in pending:
                    log.write(p)
                log.flush()
                pending = []
        else:
            log.write(line)
            log.flush()
        if isinstance(message, dict):
            if "method" in message and "id" in message:
                on_request(message)
            with cond:
                if "method" in message:
                    state["methods"][message["method"]] = state["methods"].get(message["method"], 0) + 1
                elif "id" in message:
                    state["answers"].add(json.dumps(message["id"]))
        with cond:
            state["lines"] += 1
            cond.notify_all()
    with cond:
        state["eof"] = True
        cond.notify_all()
    role_known.set()


def wait_for(predicate):
    with cond:
        if not cond.wait_for(predicate, timeout=30):
            sys.stderr.write("fake_codex: timed out waiting for input\n")
            sys.stderr.flush()
            os._exit(97)


threading.Thread(target=read_stdin, daemon=True).start()
# The script belongs to the role, which the first line tells.
role_known.wait(30)
awaited = {}


def fill(text):
    return text.replace("@THREAD@", state["thread"] or "").replace("@TURN@", state["turn"] or "")


for step in role_config.get("script", []):
    if "out" in step:
        emit_bytes(fill(as_text(step["out"])).encode() + b"\n")
    elif "outhex" in step:
        emit_bytes(bytes.fromhex(step["outhex"]))
    elif "err" in step:
        sys.stderr.buffer.write(step["err"].encode() + b"\n")
        sys.stderr.buffer.flush()
    elif "await" in step:
        method = step["await"]
        awaited[method] = awaited.get(method, 0) + 1
        wait_for(lambda: state["methods"].get(method, 0) >= awaited[method] or state["eof"])
    elif "await_answer" in step:
        key = json.dumps(step["await_answer"])
        wait_for(lambda: key in state["answers"] or state["eof"])
    elif "await_lines" in step:
        wait_for(lambda: state["lines"] >= step["await_lines"] or state["eof"])
    elif "await_eof" in step:
        wait_for(lambda: state["eof"])
    elif "await_path" in step:
        for _ in range(60000):
            if os.path.exists(step["await_path"]):
                break
            time.sleep(0.01)
    elif "reply" in step:
        with cond:
            request_id = state["requests"].get(step["reply"])
        send({"id": request_id, "result": step["result"]})
    elif "deltas" in step:
        head = b'{"method":"item/agentMessage/delta","params":{"threadId":"thr-1","turnId":"turn-1","itemId":"msg-1","delta":"'
        out = sys.stdout.buffer
        with out_lock:
            for _ in range(step["deltas"]):
                out.write(head + b"%d\"}}\n" % time.monotonic_ns())
                out.flush()
    elif "exit" in step:
        with out_lock:
            sys.stdout.flush()
        os._exit(step["exit"])
    elif "signal" in step:
        os.kill(os.getpid(), step["signal"])
        hang()
    elif "hang" in step:
        hang()
    elif "orphan" in step:
        child = os.fork()
        if child == 0:
            hang()
        with open(step["orphan"], "w") as f:
            f.write(str(child))
    else:
        sys.stderr.write("fake_codex: unknown step %r\n" % (step,))
        os._exit(99)

wait_for(lambda: state["eof"])
with out_lock:
    sys.stdout.flush()
os._exit(0)
