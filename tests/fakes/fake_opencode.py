#!/usr/bin/python3
"""A scripted `opencode serve`: an HTTP/1.1 server on 127.0.0.1 with a server-sent
event stream, written on raw sockets so that what the client sends is recorded byte
for byte.

Everything lives in the folder "fake-opencode" of the working directory:
  servers.jsonl  one line per start: {"argv", "env", "cwd", "pid", "port"}
  requests.jsonl one line per request: {"port", "raw"} (head and body as received)
  signals.log    "TERM" and a line feed for every SIGTERM received
  script.json    what to do (missing: the defaults), an object:
    "exit_at_start": N    exit with code N before listening
    "never_answer": true  accept connections and never answer them
    "ignore_term": true   SIGTERM is logged and otherwise ignored
    "routes": {"METHOD /path": [A...]}
                          the n-th request of that method and path (query included)
                          gets the n-th answer, the last one once they run out
    "on_stream": [E...]   events sent on each stream right after it opens
    "event_status": N     GET /event is answered with status N and then kept open, silent
Answers: {"status": N (200), "body": V (JSON), "raw": TEXT (instead of a JSON body),
"hang": true (never answer), "deltas": N (N text deltas of session ses_1 sent on every
open stream after the answer, as fast as possible, each delta the monotonic clock in
nanoseconds when it was written), "events": [E...] (sent on every open stream after the
answer and the deltas)}. An event E is a JSON object sent as one chunk "data: <json>\n\n", or
{"raw": TEXT}, sent as one chunk as it is.

Without a route, GET /global/health answers {"healthy":true}, POST /session {"id":
"ses_1"}, GET /permission [], GET /api/model one model (prov/model-a, context 200000),
GET /session/<id>/message?... [] and anything else true.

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

from fake_common import append_to, load_json, read_http_request, serve_forever

HERE = os.path.join(os.getcwd(), "fake-opencode")
os.makedirs(HERE, exist_ok=True)
argv = sys.argv[1:]
counts_lock = threading.Lock()


def append(name, value):
    append_to(HERE, name, value)


script = load_json(os.path.join(HERE, "script.json"), {})
port = int(argv[argv.index("--port") + 1]) if "--port" in argv else 0
append("servers.jsonl", json.dumps({"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(),
                                    "pid": os.getpid(), "port": port}) + "\n")


def on_term(signum, frame):
    append("signals.log", "TERM\n")
    if not script.get("ignore_term"):
        os._exit(0)


signal.signal(signal.SIGTERM, on_term)

if "exit_at_start" in script:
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
    return chunk(b"data: " + json.dumps(e, separators=(",", ":")).encode() + b"\n\n")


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
        return {"body": []}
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
        if "raw" in answer:
            respond(conn, status, answer["raw"].encode())
        else:
            respond(conn, status, json.dumps(answer.get("body"), separators=(",", ":")).encode())
        for _ in range(answer.get("deltas", 0)):
            with streams_lock:
                data = event_bytes({"type": "message.part.delta", "properties": {
                    "sessionID": "ses_1", "partID": "t1", "field": "text", "delta": str(time.monotonic_ns())}})
                for st in streams:
                    st.sendall(data)
        if answer.get("events"):
            broadcast(answer["events"])
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
serve_forever(listener, serve)
