#!/usr/bin/python3
"""A scripted `dsh` (DeepSeek Harness): `web --help`, and `web --host H --port 0` serving
the Harness RPC and its two WebSocket event paths on raw sockets, so that what the client
sends is recorded byte for byte.

Everything lives in the folder named by FAKE_DSH_DIR (default: "fake-dsh" in the working
directory):
  servers.jsonl  one line per start: {"argv", "parent_argv", "pid", "ppid", "pgid",
                 "port"}
  probes.jsonl   one line per `web --help`: {"argv", "pid"}
  requests.jsonl one line per HTTP request: {"raw"} (head and body as received)
  ws_in.jsonl    one line per chunk a WebSocket client sent after its handshake: {"hex"}
  signals.log    "TERM" and a line feed for every SIGTERM received
                 (SIGUSR1 closes its listening socket; it runs on without it)
  script.json    what to do (missing: the defaults), an object:
    "help": TEXT            the help text (default mentions --no-open)
    "help_status": N        exit status of the help probe
    "help_hang": true       the probe never ends
    "stdout": [LINE...]     written to stdout before the ready line
    "stderr": [LINE...]     written to stderr at start
    "stderr_hex": [HEX...]  raw bytes written to stderr at start, after those lines
    "ready": TEXT           the ready line, "{port}" replaced (default "dsh web: http://127.0.0.1:{port}/")
    "silent": true          print no ready line and serve nothing (stays alive)
    "exit_at_start": N      exit with status N after the lines above
    "ignore_term": true     SIGTERM is logged and otherwise ignored
    "default_term": true    SIGTERM keeps its default action: the server ends the moment
                            it is signalled, unlogged
    "routes": {"METHOD": [A...]}  the n-th request to /api/METHOD gets the n-th answer,
                            the last one once they run out ("respond" for /api/respond)
    "on_connect": {"mux"|"host": [M...]}  messages sent when that stream opens
Answers: {"status": N, "body": V} sent as it is; {"result": R} sent as a server response
echoing the request's rpcId; {"raw": TEXT} as the body; {"echo": [KEY...], "value": V}
a successful value: V (default {}) with those members of the request's payload added.
Without a route a method outside the session play (below) answers
{"type":"server-response","rpcId":<id>,"result":{"ok":true,"value":{"method","payload"}}}
and /api/respond answers {"accepted":true}.
A message M is a JSON value sent as one text frame, or {"hex": H} sent as raw bytes.
POST /fake/emit {"stream": S, "messages": [M...]} sends to every open S stream (tests).

The session play. Without a route (or with the answer {"play": true}) the session methods
answer as a Harness holding sessions in memory:
  session.create    {"cwd","sessionId","agentPreset"?}: a known id is resumed and answers its
                    own preset; an unknown one is created with the preset asked for.
                    Answers {"sessionId", "agentPreset" when there is one}.
  session.history   {"sessionId","maxMessages","beforeSeq"?}: the newest entries below
                    beforeSeq, oldest first: {"events":[E...],"hasMore","projections":
                    {"values":{...}}} (projections only when the session has any).
  session.fork      {"sessionId","atSeq"}: a new session holding the entries up to atSeq.
  session.prompt    {"sessionId","mode","content"}: answers {"accepted":true}, then plays the
                    steps scripted for the prompt's text (a "queue" prompt without any plays
                    turn/start and turn/end "completed"; a "steer" one plays nothing).
  session.cancel    ends the turn playing with turn/end "aborted".
  session.models    the script's "models"; session.selectModel answers null.
  commands/list     the script's "commands"; commands/execute {"args":{"agentId","line",
                    "images"?}} answers the script's "command_results" by command name
                    (default {"result":{"kind":"success"}}); "/permission V" and "/plan [off]"
                    also set the projections "permissions" {"currentValue"} and "plan"
                    {"active","pending"} and push them.
A session entry (history, stream) is {"event":{"seq","type","data"},"view"?}; a session event
goes out on the mux stream as {"type":"event","payload":{"type":"session/event","sessionId",
"event","view"?}}, other session messages as {"type":"event","payload":{...,"sessionId"}}, and
server requests as {"type":"server-request","rpcId","method","payload":{"type",...,"sessionId"}}.
More of script.json for the play:
    "sessions": {ID: {"events":[E...], "projections":{...}, "agentPreset":P}}  known at start
    "create_session_id": ID   session.create answers this id instead (nothing is created)
    "fork_session_id": ID     session.fork answers this id (may be "")
    "history_page": N         at most N entries a page (below maxMessages)
    "commands": [{"name","description"}...]
    "command_results": {NAME: V}  V is the whole commands/execute value (null allowed)
    "reject_images": true     commands/execute with "images" fails as a Harness that does
                              not know that member
    "models": V               the session.models value
    "subscribed_on_connect": true  each mux connection first gets session/subscribed
                              {"lastSeq"} for every session
    "prompts": {TEXT: [STEP...] | {"error": {"code","message"}}}  ("*" for any other text)
A STEP:
    {"event": {"type","data"}, "view": V, "hidden": true?}  the next seq of the session;
                              hidden ones go to the history only (a stream that lost them)
    {"request": {"method","payload","rpcId"?}}  a server request; the play waits for its
                              answer on /api/respond, then pushes "approval/resolved"
                              {"approvalId"} or "question/resolved" {"questionRpcId"}
    {"message": P}            the payload P for the session ("session/projection" ones are
                              also kept as projections)
    {"subscribed": true}      "session/subscribed" with the session's last seq
    {"deltas": N}             N "assistant/chunk" text deltas as fast as possible, each one's
                              text the monotonic clock in nanoseconds when it was sent
POST /fake/play {"sessionId", "steps": [STEP...]} plays steps for a session at once; it
answers once they are sent, or at the first request, whose answer and the steps after
it then follow on their own.
POST /fake/drop {"stream": S} closes every open S stream (the client reconnects).
"""
import json
import os
import signal
import socket
import sys
import threading
import time
import uuid

from fake_common import append_in_handler, append_to, close_on_usr1, load_json, read_http_request, serve_forever

HERE = os.environ.get("FAKE_DSH_DIR") or os.path.join(os.getcwd(), "fake-dsh")
os.makedirs(HERE, exist_ok=True)
argv = sys.argv[1:]


def append(name, value):
    append_to(HERE, name, value)


script = load_json(os.path.join(HERE, "script.json"), {})

if argv[:2] == ["web", "--help"]:
    append("probes.jsonl", json.dumps({"argv": argv, "pid": os.getpid()}) + "\n")
    if script.get("help_hang"):
        while True:
            time.sleep(60)
    sys.stdout.write(script.get("help", "Usage: dsh web [--host H] [--port P] [--no-open]\n"))
    sys.stdout.flush()
    sys.exit(script.get("help_status", 0))


def parent_argv():
    try:
        with open("/proc/%d/cmdline" % os.getppid(), "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def on_term(signum, frame):
    append_in_handler(HERE, "signals.log", "TERM\n")
    if not script.get("ignore_term"):
        os._exit(0)


if not script.get("default_term"):
    signal.signal(signal.SIGTERM, on_term)

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
port = listener.getsockname()[1]
wake = close_on_usr1(listener)
append("servers.jsonl", json.dumps({"argv": argv, "parent_argv": parent_argv(), "pid": os.getpid(),
                                    "ppid": os.getppid(), "pgid": os.getpgid(0), "port": port}) + "\n")

for line in script.get("stderr", []):
    sys.stderr.write(line + "\n")
sys.stderr.flush()
for raw in script.get("stderr_hex", []):
    sys.stderr.buffer.write(bytes.fromhex(raw))
sys.stderr.flush()
for line in script.get("stdout", []):
    sys.stdout.write(line + "\n")
sys.stdout.flush()
if "exit_at_start" in script:
    sys.exit(script["exit_at_start"])
if script.get("silent"):
    while True:
        time.sleep(60)
sys.stdout.write(script.get("ready", "dsh web: http://127.0.0.1:{port}/").replace("{port}", str(port)) + "\n")
sys.stdout.flush()

counts = {}
streams = {"mux": [], "host": []}
streams_lock = threading.Lock()


def text_frame(data):
    n = len(data)
    if n < 126:
        head = bytes([0x81, n])
    elif n < 65536:
        head = bytes([0x81, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 127]) + n.to_bytes(8, "big")
    return head + data


def message_bytes(m):
    if isinstance(m, dict) and set(m.keys()) == {"hex"}:
        return bytes.fromhex(m["hex"])
    return text_frame(json.dumps(m, separators=(",", ":")).encode())


def send_http(conn, status, body):
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, "OK" if status == 200 else "Status", len(body))
    conn.sendall(head.encode() + body)


def serve_stream(conn, name, head):
    key = ""
    for line in head.split("\r\n")[1:]:
        n, _, v = line.partition(":")
        if n.strip().lower() == "sec-websocket-key":
            key = v.strip()
    import base64
    import hashlib
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    # Sessions before streams, as the play takes them: no event slips in between.
    with sessions_lock, streams_lock:
        for m in script.get("on_connect", {}).get(name, []):
            conn.sendall(message_bytes(m))
        if name == "mux" and script.get("subscribed_on_connect"):
            for sid, session in sessions.items():
                conn.sendall(message_bytes(event_message(sid, {"type": "session/subscribed",
                                                                "lastSeq": session["seq"]})))
        streams[name].append(conn)
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        append("ws_in.jsonl", json.dumps({"stream": name, "hex": chunk.hex()}) + "\n")
    with streams_lock:
        if conn in streams[name]:
            streams[name].remove(conn)


def answer(conn, method, request):
    routes = script.get("routes", {}).get(method)
    rpc_id = request.get("rpcId") if isinstance(request, dict) else None
    a = None
    if routes:
        n = counts.get(method, 0)
        counts[method] = n + 1
        a = routes[min(n, len(routes) - 1)]
    if a is not None and not a.get("play"):
        if "echo" in a:
            payload = request.get("payload") if isinstance(request, dict) else None
            value = dict(a.get("value", {}))
            value.update({k: payload[k] for k in a["echo"] if isinstance(payload, dict) and k in payload})
            a = {"result": {"ok": True, "value": value}}
        if "raw" in a:
            send_http(conn, a.get("status", 200), a["raw"].encode())
            return
        if "result" in a:
            body = {"type": "server-response", "rpcId": rpc_id, "result": a["result"]}
        else:
            body = a.get("body")
        send_http(conn, a.get("status", 200), json.dumps(body).encode())
        return
    if method == "respond":
        answered(request)
        send_http(conn, 200, b'{"accepted":true}')
        return
    if method in PLAY:
        payload = request.get("payload") if isinstance(request, dict) else None
        try:
            result = {"ok": True, "value": PLAY[method](payload if isinstance(payload, dict) else {})}
        except Refusal as r:
            result = {"ok": False, "error": {"code": r.code, "message": r.message}}
        body = {"type": "server-response", "rpcId": rpc_id, "result": result}
        send_http(conn, 200, json.dumps(body).encode())
        after = AFTER.pop(threading.get_ident(), None)
        if after:
            after()
        return
    value = {"method": method, "payload": request.get("payload") if isinstance(request, dict) else None}
    body = {"type": "server-response", "rpcId": rpc_id, "result": {"ok": True, "value": value}}
    send_http(conn, 200, json.dumps(body).encode())


# ---------------------------------------------------------------------------------
# The session play.

# id -> {"cwd", "agentPreset", "entries", "seq" (the last), "projections", "turn" (the seq of
# its open turn/start), "prompts" (how many), "cancelled" (the last prompt cancelled)}
sessions = {}
sessions_lock = threading.RLock()
waiting = {}  # rpcId of a server request -> {"session", "result", "cancelled"}
waiting_lock = threading.Condition()
rpc_counter = [0]
AFTER = {}  # per handler thread: what to do once the answer is sent


class Refusal(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def entry_seq(e):
    seq = (e.get("event") or {}).get("seq") if isinstance(e, dict) else None
    return seq if isinstance(seq, int) and seq >= 0 else None


def new_session(sid, cwd=None, preset=None, entries=(), projections=None):
    seqs = [entry_seq(e) for e in entries if entry_seq(e) is not None]
    sessions[sid] = {"cwd": cwd, "agentPreset": preset, "entries": list(entries), "seq": max(seqs, default=0),
                     "projections": dict(projections or {}), "turn": None, "prompts": 0, "cancelled": 0}
    return sessions[sid]


for _sid, _known in script.get("sessions", {}).items():
    new_session(_sid, None, _known.get("agentPreset"), _known.get("events", []), _known.get("projections"))


def session_of(payload, member="sessionId"):
    """The session named; one the play has not seen (created through a route) starts empty."""
    sid = payload.get(member)
    with sessions_lock:
        return sid, sessions.get(sid) or new_session(sid)


def push(stream, message):
    data = message_bytes(message)
    with streams_lock:
        for s in list(streams.get(stream, [])):
            try:
                s.sendall(data)
            except OSError:
                pass


def event_message(sid, payload):
    p = dict(payload)
    p["sessionId"] = sid
    return {"type": "event", "payload": p}


def push_event(sid, event, view=None, hidden=False):
    """The session's next event: kept for its history and, unless hidden, sent."""
    with sessions_lock:
        session = sessions[sid]
        session["seq"] += 1
        e = {"seq": session["seq"], "type": event.get("type"), "data": event.get("data")}
        entry = {"event": e}
        if view is not None:
            entry["view"] = view
        session["entries"].append(entry)
        if e["type"] == "turn/start":
            session["turn"] = e["seq"]
        elif e["type"] == "turn/end":
            session["turn"] = None
        if not hidden:
            p = {"type": "session/event", "event": e}
            if view is not None:
                p["view"] = view
            push("mux", event_message(sid, p))


def set_projection(sid, key, value):
    with sessions_lock:
        sessions[sid]["projections"][key] = value
        push("mux", event_message(sid, {"type": "session/projection", "key": key, "value": value}))


def server_request(sid, method, payload, rpc_id=None):
    """Sends a server request and waits for its answer (none when the turn was cancelled)."""
    with waiting_lock:
        rpc_counter[0] += 1
        rpc_id = rpc_id or "dsh-rpc-%d" % rpc_counter[0]
        waiting[rpc_id] = {"session": sid, "result": None}
    p = {"type": method}
    p.update(payload)
    p["sessionId"] = sid
    push("mux", {"type": "server-request", "rpcId": rpc_id, "method": method, "payload": p})
    with waiting_lock:
        while waiting[rpc_id]["result"] is None and not waiting[rpc_id].get("cancelled"):
            waiting_lock.wait()
        w = waiting.pop(rpc_id)
    if w.get("cancelled"):
        return None
    if method == "approval/requested":
        push("mux", event_message(sid, {"type": "approval/resolved", "approvalId": p.get("approvalId")}))
    elif method == "question/requested":
        push("mux", event_message(sid, {"type": "question/resolved", "questionRpcId": rpc_id}))
    return w["result"]


def answered(response):
    if not isinstance(response, dict):
        return
    with waiting_lock:
        w = waiting.get(response.get("rpcId"))
        if w is not None:
            w["result"] = response.get("result")
            waiting_lock.notify_all()


def play(sid, steps, turn=None):
    """Plays the steps; a prompt's play (`turn`: its number) stops once it is cancelled."""
    for step in steps:
        with sessions_lock:
            if turn is not None and sessions[sid]["cancelled"] >= turn:
                return
        if "event" in step:
            push_event(sid, step["event"], step.get("view"), step.get("hidden", False))
        elif "request" in step:
            r = step["request"]
            if server_request(sid, r["method"], r.get("payload", {}), r.get("rpcId")) is None:
                return
        elif "message" in step:
            m = step["message"]
            if m.get("type") == "session/projection":
                with sessions_lock:
                    sessions[sid]["projections"][m.get("key")] = m.get("value")
            push("mux", event_message(sid, m))
        elif "deltas" in step:
            for _ in range(step["deltas"]):
                push_event(sid, {"type": "assistant/chunk", "data": {
                    "turn": 1, "step": 0, "chunk": {"type": "text-delta", "text": str(time.monotonic_ns())}}})
        elif step.get("subscribed"):
            with sessions_lock:
                push("mux", event_message(sid, {"type": "session/subscribed", "lastSeq": sessions[sid]["seq"]}))


def later(fn):
    """Runs `fn` on its own thread once the current answer has been sent."""
    AFTER[threading.get_ident()] = lambda: threading.Thread(target=fn, daemon=True).start()


def m_create(p):
    sid = p.get("sessionId")
    if "create_session_id" in script:
        return {"sessionId": script["create_session_id"]}
    with sessions_lock:
        session = sessions.get(sid) or new_session(sid, p.get("cwd"), p.get("agentPreset"))
        value = {"sessionId": sid}
        if session["agentPreset"] is not None:
            value["agentPreset"] = session["agentPreset"]
        return value


def m_history(p):
    sid, session = session_of(p)
    with sessions_lock:
        before = p.get("beforeSeq")
        limit = p.get("maxMessages") if isinstance(p.get("maxMessages"), int) else 200
        limit = min(limit, script.get("history_page", limit))
        entries = [e for e in session["entries"]
                   if before is None or (entry_seq(e) is not None and entry_seq(e) < before)]
        page = entries[-limit:] if limit > 0 else []
        value = {"events": page, "hasMore": len(page) < len(entries)}
        if session["projections"]:
            value["projections"] = {"values": session["projections"]}
        return value


def m_fork(p):
    sid, session = session_of(p)
    at = p.get("atSeq")
    new_id = script.get("fork_session_id", str(uuid.uuid4()))
    with sessions_lock:
        if new_id:
            kept = [e for e in session["entries"] if entry_seq(e) is not None and entry_seq(e) <= at]
            new_session(new_id, session["cwd"], session["agentPreset"], kept, session["projections"])
    return {"sessionId": new_id}


def m_prompt(p):
    sid, session = session_of(p)
    text = "".join(c.get("text", "") for c in p.get("content", []) if isinstance(c, dict))
    prompts = script.get("prompts", {})
    steps = prompts.get(text)
    if steps is None and p.get("mode") != "steer":
        steps = prompts.get("*", [{"event": {"type": "turn/start", "data": {}}},
                                  {"event": {"type": "turn/end", "data": {"reason": {"kind": "completed"}}}}])
    if isinstance(steps, dict) and "error" in steps:
        raise Refusal(steps["error"].get("code", "invalid"), steps["error"].get("message", "refused"))
    with sessions_lock:
        session["prompts"] += 1
        turn = session["prompts"]
    if steps:
        later(lambda: play(sid, steps, turn))
    return {"accepted": True}


def m_cancel(p):
    sid, session = session_of(p)
    with sessions_lock:
        session["cancelled"] = session["prompts"]
        open_turn = session["turn"] is not None
    with waiting_lock:
        for w in waiting.values():
            if w["session"] == sid:
                w["cancelled"] = True
        waiting_lock.notify_all()
    if open_turn:
        push_event(sid, {"type": "turn/end", "data": {"reason": {"kind": "aborted"}}})
    return None


def m_models(p):
    session_of(p)
    return script.get("models", {"current": {"provider": "deepseek", "model": "chat"}, "models": []})


def m_select_model(p):
    session_of(p)
    return None


def m_commands_list(p):
    session_of(p.get("args") or {}, "agentId")
    return script.get("commands", [])


def m_commands_execute(p):
    args = p.get("args") or {}
    if script.get("reject_images") and "images" in args:
        raise Refusal("invalid_params", "args fields do not match the descriptor: unexpected field \"images\"")
    sid, session = session_of(args, "agentId")
    line = args.get("line", "")
    words = line[1:].split(None, 1) if line.startswith("/") else [""]
    name = words[0] if words else ""
    rest = words[1].strip() if len(words) > 1 else ""
    results = script.get("command_results", {})
    if name in results:
        return results[name]
    if name == "permission" and rest:
        set_projection(sid, "permissions", {"currentValue": rest})
    elif name == "plan":
        set_projection(sid, "plan", {"active": rest != "off", "pending": False})
    return {"result": {"kind": "success"}}


PLAY = {"session.create": m_create, "session.history": m_history, "session.fork": m_fork,
        "session.prompt": m_prompt, "session.cancel": m_cancel, "session.models": m_models,
        "session.selectModel": m_select_model, "commands/list": m_commands_list,
        "commands/execute": m_commands_execute}


def handle(conn):
    try:
        head, body = read_http_request(conn)
        if head is None:
            conn.close()
            return
        head = head.decode("utf-8", "replace")
        append("requests.jsonl", json.dumps({"raw": head + "\r\n\r\n" + body.decode("utf-8", "replace")}) + "\n")
        target = head.split(" ")[1] if " " in head else ""
        if target in ("/api/events.mux", "/api/events.host"):
            serve_stream(conn, target[len("/api/events."):], head)
            conn.close()
            return
        try:
            request = json.loads(body) if body else None
        except ValueError:
            request = None
        if target == "/fake/emit":
            with streams_lock:
                for s in list(streams.get(request["stream"], [])):
                    try:
                        for m in request["messages"]:
                            s.sendall(message_bytes(m))
                    except OSError:
                        pass
                sent = len(streams.get(request["stream"], []))
            send_http(conn, 200, json.dumps({"streams": sent}).encode())
        elif target == "/fake/play":
            sid, steps = request["sessionId"], request["steps"]
            wait_at = next((i for i, step in enumerate(steps) if "request" in step), len(steps))
            play(sid, steps[:wait_at])
            send_http(conn, 200, b"{}")
            if wait_at < len(steps):
                threading.Thread(target=play, args=(sid, steps[wait_at:]), daemon=True).start()
        elif target == "/fake/drop":
            with streams_lock:
                for s in list(streams.get(request["stream"], [])):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            send_http(conn, 200, b"{}")
        elif target.startswith("/api/"):
            answer(conn, target[len("/api/"):], request)
        else:
            send_http(conn, 404, b'{"error":"not found"}')
        conn.close()
    except OSError:
        pass


serve_forever(listener, wake, handle)
