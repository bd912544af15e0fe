#!/usr/bin/python3
"""A fake Computer Use helper in MCP mode: JSON-RPC lines on stdin and stdout.

It logs to FAKE_COMPUTER_USE_LOG, one JSON object a line: {"argv": [...], "pid": n} at
start, {"stdin": line} for every line read, {"signal": "TERM"} for every SIGTERM.

Each tools/call reads FAKE_COMPUTER_USE_SCRIPT (a JSON object, tool name -> step) afresh,
so a test changes the answers between calls. A step may hold:
  "stderr": [texts]      written to stderr, as they are, before anything else
  "lines": [texts]       written to stdout as lines before the answer; "$ID" is the id
  "ignore_term": true    SIGTERM is logged and ignored from then on
  "screenshot_bytes": n  get_app_state's screenshot: a PNG data URL of n bytes
  "exit_after": n        the helper exits with status n right after answering
  "answer": one of
     {"result": ...} / {"error": ...}   sent with the request's id
     "none"       an answer with neither result nor error
     "blank"      an empty line
     "stall"      no answer; the helper sleeps
     {"exit": n}  the helper exits with status n at once
Without a step the tool answers as the real helper does when all goes well.
"""

import base64
import json
import os
import signal
import sys
import time

LOG = os.environ.get("FAKE_COMPUTER_USE_LOG")
SCRIPT = os.environ.get("FAKE_COMPUTER_USE_SCRIPT")
ignore_term = False


def log(entry):
    if not LOG:
        return
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, separators=(",", ":")) + "\n")


def on_term(signum, frame):
    log({"signal": "TERM"})
    if ignore_term:
        return
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def send_raw(text):
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()


def send(message):
    send_raw(json.dumps(message, separators=(",", ":")))


def load_script():
    if not SCRIPT or not os.path.exists(SCRIPT):
        return {}
    with open(SCRIPT, encoding="utf-8") as f:
        return json.load(f)


SCREENSHOTS = {}


def screenshot(size):
    if size not in SCREENSHOTS:
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * max(0, size - 8)
        SCREENSHOTS[size] = "data:image/png;base64," + base64.b64encode(png).decode("ascii")
    return SCREENSHOTS[size]


def default_result(name, arguments, step):
    text_item = lambda text: {"type": "text", "text": text}
    if name == "list_apps":
        apps = [{"bundleId": "com.apple.finder", "name": "Finder"}]
        return {"content": [text_item(json.dumps(apps, sort_keys=True))], "isError": False,
                "structuredContent": {"apps": apps}}
    if name == "get_app_state":
        app = arguments.get("app")
        text = "App=%s\n0 window" % app
        return {"content": [text_item(text)], "isError": False,
                "structuredContent": {"app": app, "text": text,
                                      "screenshot": screenshot(step.get("screenshot_bytes", 16))}}
    return {"content": [text_item("")], "isError": False}


def call_tool(request_id, params):
    global ignore_term
    name = params.get("name")
    arguments = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
    step = load_script().get(name, {})
    if step.get("ignore_term"):
        ignore_term = True
    for text in step.get("stderr", []):
        sys.stderr.write(text)
        sys.stderr.flush()
    for line in step.get("lines", []):
        send_raw(line.replace("$ID", json.dumps(request_id)))
    answer = step.get("answer")
    if answer == "stall":
        while True:
            time.sleep(3600)
    if answer == "blank":
        send_raw("")
    elif answer == "none":
        send({"jsonrpc": "2.0", "id": request_id})
    elif isinstance(answer, dict) and "exit" in answer:
        os._exit(answer["exit"])
    elif isinstance(answer, dict):
        message = {"jsonrpc": "2.0", "id": request_id}
        message.update(answer)
        send(message)
    else:
        send({"jsonrpc": "2.0", "id": request_id, "result": default_result(name, arguments, step)})
    if "exit_after" in step:
        os._exit(step["exit_after"])


def main():
    signal.signal(signal.SIGTERM, on_term)
    log({"argv": sys.argv, "pid": os.getpid()})
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8").rstrip("\n")
        log({"stdin": line})
        message = json.loads(line)
        method = message.get("method")
        if "id" not in message:
            continue
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": message["id"], "result": {
                "protocolVersion": "2025-06-18", "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": "Orvo Computer Use", "version": "1.0.0"}}})
        elif method == "tools/call":
            call_tool(message["id"], message.get("params") or {})
        else:
            send({"jsonrpc": "2.0", "id": message["id"],
                  "error": {"code": -32603, "message": "Unsupported MCP method: %s" % method}})


if __name__ == "__main__":
    main()
