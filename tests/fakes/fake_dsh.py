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
    "routes": {"METHOD": [A...]}  the n-th request to /api/METHOD gets the n-th answer,
                            the last one once they run out ("respond" for /api/respond)
    "on_connect": {"mux"|"host": [M...]}  messages sent when that stream opens
Answers: {"status": N, "body": V} sent as it is; {"result": R} sent as a server response
echoing the request's rpcId; {"raw": TEXT} as the body; {"echo": [KEY...], "value": V}
a successful value: V (default {}) with those members of the request's payload added.
Without a route a method answers
{"type":"server-response","rpcId":<id>,"result":{"ok":true,"value":{"method","payload"}}}
and /api/respond answers {"accepted":true}.
A message M is a JSON value sent as one text frame, or {"hex": H} sent as raw bytes.
POST /fake/emit {"stream": S, "messages": [M...]} sends to every open S stream (tests).
"""
import json
import os
import signal
import socket
import sys
import threading
import time

HERE = os.environ.get("FAKE_DSH_DIR") or os.path.join(os.getcwd(), "fake-dsh")
os.makedirs(HERE, exist_ok=True)
argv = sys.argv[1:]
log_lock = threading.Lock()


def append(name, value):
    with log_lock:
        with open(os.path.join(HERE, name), "a") as f:
            f.write(value)


def load_script():
    try:
        with open(os.path.join(HERE, "script.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


script = load_script()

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
    # No lock here: the handler may interrupt the main thread anywhere.
    fd = os.open(os.path.join(HERE, "signals.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, b"TERM\n")
    os.close(fd)
    if not script.get("ignore_term"):
        os._exit(0)


signal.signal(signal.SIGTERM, on_term)

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
port = listener.getsockname()[1]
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


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.decode("utf-8", "replace"), body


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
    with streams_lock:
        for m in script.get("on_connect", {}).get(name, []):
            conn.sendall(message_bytes(m))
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
    if routes:
        n = counts.get(method, 0)
        counts[method] = n + 1
        a = routes[min(n, len(routes) - 1)]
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
        send_http(conn, 200, b'{"accepted":true}')
        return
    value = {"method": method, "payload": request.get("payload") if isinstance(request, dict) else None}
    body = {"type": "server-response", "rpcId": rpc_id, "result": {"ok": True, "value": value}}
    send_http(conn, 200, json.dumps(body).encode())


def handle(conn):
    try:
        head, body = read_request(conn)
        if head is None:
            conn.close()
            return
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
        elif target.startswith("/api/"):
            answer(conn, target[len("/api/"):], request)
        else:
            send_http(conn, 404, b'{"error":"not found"}')
        conn.close()
    except OSError:
        pass


# SIGTERM may be delivered to any thread, and Python runs its handler on the main thread
# only: the accept wakes up now and then so that the handler is never held up.
listener.settimeout(0.1)
while True:
    try:
        c, _ = listener.accept()
    except socket.timeout:
        continue
    c.settimeout(None)
    threading.Thread(target=handle, args=(c,), daemon=True).start()
