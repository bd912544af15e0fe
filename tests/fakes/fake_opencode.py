#!/usr/bin/python3
"""A scripted `opencode serve`: an HTTP/1.1 server on 127.0.0.1 with a server-sent
event stream, written on raw sockets so that what the client sends is recorded byte
for byte.

As the real server does, with "--port 0" it takes its preferred port (4096) when that
is free and otherwise one the system picks, and once it listens it prints
"opencode server listening on http://127.0.0.1:<port>" on standard output (after a
warning line when it has no password).

Everything lives in the folder "fake-opencode" of the working directory:
  servers.jsonl  one line per start, once it listens: {"argv", "env", "cwd", "pid",
                 "ppid", "pgid", "port"} (port 0 when it exits at start)
  requests.jsonl one line per request: {"port", "raw"} (head and body as received)
  signals.log    "TERM" and a line feed for every SIGTERM received
                 (SIGUSR1 closes its listening socket; it runs on without it)
  status.log     "busy <session>" when a prompt is recorded, "idle <session>" at an abort
  script.json    what to do (missing: the defaults), an object:
    "exit_at_start": N    exit with code N before listening
    "start_delay_ms": N   start N ms late (before exit_at_start), as the shipped OpenCode
                          takes seconds to start and several times that on a busy machine
    "bind_after": NAME    before binding, write {"argv"} to "binding.json" and wait
                          until a file NAME appears in the folder
    "preferred_port": P   the port "--port 0" tries first (default 4096)
    "never_answer": true  accept connections and never answer them
    "ignore_term": true   SIGTERM is logged and otherwise ignored
    "term_exit_ms": N     after the first SIGTERM, exit N ms later (a server that takes
                          its time to close), writing "EXIT" and a line feed to
                          signals.log first
    "default_term": true  SIGTERM keeps its default action: the server ends the moment
                          it is signalled, unlogged
    "record_delay_ms": N  a prompt is recorded N ms after its answer, as OpenCode 1.19.5
                          offline does (default: at once)
    "routes": {"METHOD /path": [A...]}
                          the n-th request of that method and path (query included)
                          gets the n-th answer, the last one once they run out
    "on_stream": [E...]   events sent on each stream right after it opens
    "event_status": N     GET /event is answered with status N and then kept open, silent
    "event_delay_ms": N   GET /event is answered N ms late: until then its stream gets no
                          events, as a stream the server has not taken on yet
Answers: {"status": N (200), "body": V (JSON), "raw": TEXT (instead of a JSON body),
"hang": true (never answer), "deltas": N (N text deltas of session ses_1 sent on every
open stream after the answer, as fast as possible, each delta the monotonic clock in
nanoseconds when it was written), "events": [E...] (sent on every open stream after the
answer and the deltas)}. An event E is a JSON object sent as one chunk "data: <json>\n\n";
{"raw": TEXT}, sent as one chunk as it is; {"event": E, "pieces": N}, E's bytes cut into
N chunks of about equal size; or {"long": N}, a "data:" line of N bytes sent in 64 KiB
chunks, then its line feeds.

A prompt (POST /session/<id>/prompt_async) is recorded as OpenCode does: a user message
(ids msg_1, msg_2, ... per server) kept for GET /session/<id>/message when that has no
route, "message.updated" (role user), "message.part.updated" (its text) and
"session.status" busy on every stream; then the answer's events. With record_delay_ms
the answer goes out first and the rest follows after the delay. An abort without a route
answers true and, as the real server does whether or not a prompt runs, sends
"session.status" idle and "session.idle".

Without a route, GET /global/health answers {"healthy":true}, POST /session {"id":
"ses_1"}, GET /permission [], GET /api/model one model (prov/model-a, context 200000),
GET /session/<id>/message?... the recorded messages and anything else true.

With OPENCODE_SERVER_PASSWORD set, as the real server does, a request without the
Basic authorization of OPENCODE_SERVER_USERNAME (default "opencode") and that password
is answered 401.
"""
import base64
import json
import os
import signal
import socket
import sys
import threading
import time

from fake_common import (append_in_handler, append_to, close_on_usr1, load_json, read_http_request, serve_forever,
                         write_json)

HERE = os.path.join(os.getcwd(), "fake-opencode")
os.makedirs(HERE, exist_ok=True)
argv = sys.argv[1:]
counts_lock = threading.Lock()


def append(name, value):
    append_to(HERE, name, value)


script = load_json(os.path.join(HERE, "script.json"), {})
requested_port = int(argv[argv.index("--port") + 1]) if "--port" in argv else 0
port = 0


def record_start():
    append("servers.jsonl", json.dumps({"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(),
                                        "pid": os.getpid(), "ppid": os.getppid(), "pgid": os.getpgid(0),
                                        "port": port}) + "\n")


def on_term(signum, frame):
    # A stop signals the whole group and then the server again: the second SIGTERM may
    # land while this handler runs.
    append_in_handler(HERE, "signals.log", "TERM\n")
    if script.get("ignore_term"):
        return
    if "term_exit_ms" in script:
        global ending
        if not ending:
            ending = threading.Timer(script["term_exit_ms"] / 1000.0, exit_after_term)
            ending.start()
        return
    os._exit(0)


def exit_after_term():
    append("signals.log", "EXIT\n")
    os._exit(0)


ending = None


if not script.get("default_term"):
    signal.signal(signal.SIGTERM, on_term)

if "start_delay_ms" in script:
    time.sleep(script["start_delay_ms"] / 1000.0)

if "exit_at_start" in script:
    record_start()
    sys.exit(script["exit_at_start"])

password = os.environ.get("OPENCODE_SERVER_PASSWORD")
username = os.environ.get("OPENCODE_SERVER_USERNAME", "opencode")
expected_auth = None
if password:
    expected_auth = "Basic " + base64.b64encode((username + ":" + password).encode()).decode()

counts = {}
streams = []
streams_lock = threading.Lock()


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def event_bytes(e):
    if isinstance(e, dict) and set(e.keys()) == {"raw"}:
        return chunk(e["raw"].encode())
    if isinstance(e, dict) and set(e.keys()) == {"event", "pieces"}:
        data = b"data: " + json.dumps(e["event"], separators=(",", ":")).encode() + b"\n\n"
        n = max(1, e["pieces"])
        size = -(-len(data) // n)
        return b"".join(chunk(data[i:i + size]) for i in range(0, len(data), size))
    if isinstance(e, dict) and set(e.keys()) == {"long"}:
        block = b"x" * 65536
        out = [chunk(b"data: ")]
        left = e["long"]
        while left > 0:
            out.append(chunk(block[:min(left, len(block))]))
            left -= len(block)
        out.append(chunk(b"\n\n"))
        return b"".join(out)
    return chunk(b"data: " + json.dumps(e, separators=(",", ":")).encode() + b"\n\n")


messages = {}
messages_lock = threading.Lock()


def session_event(sid, type_, **props):
    return {"type": type_, "properties": dict({"sessionID": sid}, **props)}


def play(answer):
    """What an answer sends on every open stream after it: its deltas, then its events."""
    for _ in range(answer.get("deltas", 0)):
        with streams_lock:
            data = event_bytes({"type": "message.part.delta", "properties": {
                "sessionID": "ses_1", "partID": "t1", "field": "text", "delta": str(time.monotonic_ns())}})
            for st in streams:
                st.sendall(data)
    if answer.get("events"):
        broadcast(answer["events"])


def record_prompt(sid, body):
    """Keeps the prompt as a user message of the session and tells every stream."""
    try:
        parts = json.loads(body or b"{}").get("parts", [])
    except ValueError:
        parts = []
    text = "".join(p.get("text", "") for p in parts if isinstance(p, dict))
    with messages_lock:
        n = sum(len(v) for v in messages.values()) + 1
        mid = "msg_%d" % n
        part = {"id": "prt_%d" % n, "sessionID": sid, "messageID": mid, "type": "text", "text": text}
        info = {"id": mid, "sessionID": sid, "role": "user", "time": {"created": int(time.time() * 1000)}}
        messages.setdefault(sid, []).append({"info": info, "parts": [part]})
    append("status.log", "busy %s\n" % sid)
    broadcast([session_event(sid, "message.updated", info=info),
               session_event(sid, "message.part.updated", part=part),
               session_event(sid, "session.status", status={"type": "busy"})])


def broadcast(events):
    with streams_lock:
        for s in list(streams):
            try:
                for e in events:
                    s.sendall(event_bytes(e))
            except OSError:
                streams.remove(s)


def respond(conn, status, body_bytes, content_type="application/json"):
    reason = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
              500: "Internal Server Error"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    if status != 204:
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (content_type, len(body_bytes))
    head += "Connection: close\r\n\r\n"
    conn.sendall(head.encode() + (body_bytes if status != 204 else b""))


def default_answer(method, path):
    if method == "GET" and path == "/global/health":
        return {"body": {"healthy": True}}
    if method == "POST" and path == "/session":
        return {"body": {"id": "ses_1"}}
    if method == "GET" and path == "/permission":
        return {"body": []}
    if method == "GET" and path == "/api/model":
        return {"body": {"data": [{"providerID": "prov", "id": "model-a", "limit": {"context": 200000}}]}}
    if method == "GET" and path.startswith("/session/") and "/message" in path:
        sid = path.split("/")[2]
        with messages_lock:
            return {"body": list(messages.get(sid, []))}
    return {"body": True}


def answer_for(method, path):
    key = method + " " + path
    answers = script.get("routes", {}).get(key)
    with counts_lock:
        n = counts.get(key, 0)
        counts[key] = n + 1
    if not answers:
        return default_answer(method, path)
    return answers[min(n, len(answers) - 1)]


def serve(conn):
    try:
        if script.get("never_answer"):
            while conn.recv(65536):
                pass
            return
        head, body = read_http_request(conn)
        if head is None:
            return
        append("requests.jsonl", json.dumps({"port": port, "raw": (head + b"\r\n\r\n" + body).decode("utf-8",
                                                                                                   "replace")}) + "\n")
        request_line = head.split(b"\r\n")[0].decode()
        method, path, _ = request_line.split(" ", 2)
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        if expected_auth is not None and headers.get("authorization") != expected_auth:
            respond(conn, 401, b"Unauthorized", "text/plain")
            return
        if method == "GET" and path == "/event" and "event_status" in script:
            conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Type: text/plain\r\n\r\n" % script["event_status"])
            while conn.recv(65536):
                pass
            return
        if method == "GET" and path == "/event":
            time.sleep(script.get("event_delay_ms", 0) / 1000.0)
            # Registered before the head goes out: whatever the client asks after reading
            # the head, its events reach this stream.
            with streams_lock:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
                conn.sendall(event_bytes({"type": "server.connected", "properties": {}}))
                for e in script.get("on_stream", []):
                    conn.sendall(event_bytes(e))
                streams.append(conn)
            while conn.recv(65536):
                pass
            with streams_lock:
                if conn in streams:
                    streams.remove(conn)
            return
        answer = answer_for(method, path)
        if answer.get("hang"):
            while conn.recv(65536):
                pass
            return
        status = answer.get("status", 200)
        segments = path.split("?")[0].split("/")
        session_post = method == "POST" and len(segments) == 4 and segments[1] == "session" and 200 <= status < 300
        if session_post and segments[3] == "abort" and (method + " " + path) not in script.get("routes", {}):
            # As the real server does: the session is idle before the abort is answered.
            append("status.log", "idle %s\n" % segments[2])
            broadcast([session_event(segments[2], "session.status", status={"type": "idle"}),
                       session_event(segments[2], "session.idle")])
        if "raw" in answer:
            respond(conn, status, answer["raw"].encode())
        else:
            respond(conn, status, json.dumps(answer.get("body"), separators=(",", ":")).encode())
        if session_post and segments[3] == "prompt_async":
            sid = segments[2]
            delay = script.get("record_delay_ms")
            if delay is None:
                record_prompt(sid, body)
                play(answer)
            else:
                threading.Timer(delay / 1000.0, lambda: (record_prompt(sid, body), play(answer))).start()
            return
        play(answer)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


if "bind_after" in script:
    write_json(os.path.join(HERE, "binding.json"), {"argv": argv})
    while not os.path.exists(os.path.join(HERE, script["bind_after"])):
        time.sleep(0.01)


def bound(p):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", p))
    s.listen(64)
    return s


if requested_port == 0:
    try:
        listener = bound(script.get("preferred_port", 4096))
    except OSError:
        listener = bound(0)
else:
    listener = bound(requested_port)  # a port in use ends the server, as it does the real one
port = listener.getsockname()[1]
wake = close_on_usr1(listener)
record_start()
if not password:
    print("Warning: OPENCODE_SERVER_PASSWORD is not set; server is unsecured.")
print("opencode server listening on http://127.0.0.1:%d" % port, flush=True)
serve_forever(listener, wake, serve)
