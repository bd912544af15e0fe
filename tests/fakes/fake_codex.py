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
  "history": [ID]   the turns the thread has, oldest first, for thread/turns/list and
                    thread/revert (default: the ids of the answered thread's turns);
                    every turn/start adds one
  "unknown": [M]    methods this release does not have: each request of one is answered
                    as Codex 0.177.3 answers "thread/rollback", an "Invalid request" error
                    naming the method an unknown variant and listing every method it has
  "ignore_term": B  whether the server ignores SIGTERM once it knows its role
  "stop_reading": M once it has answered a request of method M the server reads no
                    more; when its input pipe is full it creates the file "stalled" in
                    the folder of its role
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
                       pid is written to PATH; with "ignore_term": true the child
                       ignores SIGTERM
After the last step the program waits for the end of standard input and exits 0.
"""
import array
import fcntl
import json
import os
import signal
import termios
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
         "turns": 0, "requests": {}, "history": []}
SHIPPED_METHODS = (
    "initialize server/diagnostics userVerification/status userVerification/enroll userVerification/delete "
    "userVerification/verify userVerification/cancel thread/start thread/resume thread/fork thread/sample "
    "thread/sample/cancel thread/archive thread/delete thread/unsubscribe thread/increment_elicitation "
    "thread/decrement_elicitation thread/name/set thread/prediction/request thread/goal/set thread/goal/get "
    "thread/goal/clear thread/queue/add thread/queue/list thread/queue/update thread/queue/delete "
    "thread/queue/reorder thread/queue/start thread/metadata/update thread/attachment/add thread/attachment/list "
    "thread/attachmentOwner/list thread/attachment/remove thread/section/move thread/environment/attach "
    "thread/settings/update thread/memoryMode/set thread/memory/read memory/status memory/reset rollout/compress "
    "thread/unarchive thread/compact/start thread/shellCommand thread/approveGuardianDeniedAction "
    "thread/backgroundTerminals/clean thread/backgroundTerminals/list thread/backgroundTerminals/terminate "
    "thread/revert thread/list project/list project/read project/create project/import project/update "
    "project/move project/delete threadSection/list threadSection/create threadSection/update "
    "threadSection/delete thread/search thread/search/stream thread/search/cancel thread/search/stream/cancel "
    "thread/searchOccurrences thread/loaded/list thread/read thread/readState/update thread/turns/list "
    "thread/metadata/list thread/items/list thread/items/read thread/guardianReview thread/inject_items "
    "thread/prepareApprovedPlan skills/list skills/extraRoots/set hooks/list marketplace/add marketplace/remove "
    "marketplace/upgrade plugin/list plugin/search plugin/installed plugin/reconcile plugin/read "
    "plugin/skill/read plugin/share/save plugin/share/updateTargets plugin/share/list plugin/share/checkout "
    "plugin/share/delete app/read app/list app/installed fs/readFile fs/writeFile fs/createDirectory "
    "fs/createUniqueDirectory fs/getMetadata fs/readDirectory fs/remove fs/copy fs/watch fs/unwatch "
    "skills/config/write plugin/install plugin/uninstall turn/start turn/settings/update turn/steer "
    "turn/interrupt thread/realtime/start thread/realtime/appendAudio thread/realtime/appendText "
    "thread/realtime/appendSpeech thread/realtime/stop thread/timeline/list thread/realtime/list "
    "thread/realtime/listVoices review/start model/list account/gatewayOAuth/read account/gatewayOAuth/login "
    "account/gatewayOAuth/cancel modelProvider/list modelProvider/config/write modelProvider/default/set "
    "modelProvider/capabilities/read experimentalFeature/list permissionProfile/list "
    "experimentalFeature/enablement/set remoteControl/enable remoteControl/disable remoteControl/status/read "
    "remoteControl/pairing/start remoteControl/pairing/status remoteControl/client/list "
    "remoteControl/client/revoke collaborationMode/list mock/experimentalMethod environment/add environment/info "
    "environment/status mcpServer/oauth/login config/mcpServer/reload mcpServerStatus/list "
    "mcpServer/resource/read mcpServer/event/stream/start mcpServer/event/stream/stop mcpServer/tool/call "
    "windowsSandbox/setupStart windowsSandbox/readiness account/login/start account/bedrock/discover "
    "account/bedrock/setup account/gcp/setup account/bedrock/checkGovCloudRequirements account/login/cancel "
    "accountSession/list accountSession/switch account/logout account/securitySetup/read account/rateLimits/read "
    "account/rateLimitResetCredit/consume account/usage/read account/voiceSettings/read "
    "account/voiceSettings/write account/workspaceMessages/read account/sendAddCreditsNudgeEmail feedback/upload "
    "feedback/save command/exec command/exec/write command/exec/terminate command/exec/resize process/spawn "
    "process/writeStdin process/kill process/resizePty config/read externalAgentConfig/detect "
    "externalAgentConfig/import externalAgentConfig/import/recordHistory externalAgentConfig/import/readHistories "
    "config/value/write config/batchWrite configRequirements/read account/read getConversationSummary "
    "gitDiffToRemote getAuthStatus fuzzyFileSearch fuzzyFileSearch/sessionStart fuzzyFileSearch/sessionUpdate "
    "fuzzyFileSearch/sessionStop "
).split()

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


def send_error(request, message):
    """An error answer as the app server words it: "error" before "id"."""
    send({"error": {"code": -32600, "message": message}, "id": request["id"]})


def turn_entry(turn):
    return {"id": turn, "clientTurnId": None, "rootTurnId": turn, "items": [], "itemsView": "notLoaded",
            "status": "completed", "error": None, "startedAt": 1797347579, "completedAt": 1797347580,
            "durationMs": 104, "metadata": None}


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
    state["history"].append(turn)
    return turn


def open_thread(thread):
    state["thread"] = thread.get("id")
    history = role_config.get("history")
    if history is None:
        history = [t.get("id") for t in thread.get("turns", [])]
    state["history"] = list(history)


def on_request(message):
    method = message["method"]
    params = message.get("params") or {}
    with cond:
        state["requests"][method] = message["id"]
    if method in role_config.get("unknown", []):
        send_error(message, "Invalid request: unknown variant `%s`, expected one of %s" % (
            method, ", ".join("`%s`" % m for m in SHIPPED_METHODS)))
    elif method == "initialize":
        answer(message, {"userAgent": "fake-codex/0.0.0"})
    elif method == "thread/start":
        thread = dict(role_config.get("thread", {"id": "thr-1", "turns": []}))
        if state["role"] == "title":
            thread = {"id": "title-thr", "turns": []}
        open_thread(thread)
        answer(message, {"thread": thread})
    elif method == "thread/resume":
        thread = dict(role_config.get("thread", {"turns": []}))
        thread["id"] = params.get("threadId")
        open_thread(thread)
        answer(message, {"thread": thread})
    elif method == "thread/turns/list" and method not in role_config.get("answers", {}):
        history = state["history"]
        if not history:
            send_error(message, "thread %s is not materialized yet; thread/turns/list is unavailable before "
                                "first user message" % params.get("threadId"))
            return
        turns = history[::-1] if params.get("sortDirection", "desc") == "desc" else list(history)
        if params.get("limit") is not None:
            turns = turns[:params["limit"]]
        answer(message, {"data": [turn_entry(t) for t in turns], "nextCursor": None, "backwardsCursor": None})
    elif method == "thread/revert" and method not in role_config.get("answers", {}):
        before = params.get("beforeTurnId")
        if before not in state["history"]:
            send_error(message, "turn not found: %s" % before)
            return
        del state["history"][state["history"].index(before):]
        thread = {"id": params.get("threadId"), "turns": []}
        answer(message, {"thread": thread, "itemsBackwardsCursor": None, "turnsBackwardsCursor": None})
        send({"method": "thread/reverted", "params": {"threadId": params.get("threadId")}})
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


def stall():
    """Reads no more: waits until the writer has filled the input pipe, says so, and
    waits for ever."""
    capacity = fcntl.fcntl(0, getattr(fcntl, "F_GETPIPE_SZ", 1032))
    queued = array.array("i", [0])
    while True:
        fcntl.ioctl(0, termios.FIONREAD, queued, True)
        if queued[0] >= capacity:
            break
        time.sleep(0.01)
    open(os.path.join(HERE, state["role"], "stalled"), "w").close()
    hang()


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
                if message["method"] == role_config.get("stop_reading"):
                    stall()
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
if role_config.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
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
            if step.get("ignore_term"):
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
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
