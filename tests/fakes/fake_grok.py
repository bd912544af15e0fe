#!/usr/bin/python3
"""A Grok Build agent in `agent stdio` mode, as far as the plan usage probe talks to it.

Run as: fake_grok.py CASE_DIR ARGS... (a per-case wrapper passes CASE_DIR first). In
CASE_DIR:
  record.json  written at start: {"argv": ARGS, "referrer": $GROK_OAUTH2_REFERRER, "pid"}
  stdin        every line received, appended as it arrives (bytes as they came)
  holder.pid   with "holder": the pid of a child that keeps standard output open
  script.json  what to do (missing: {}):
    "noise": [TEXT...]       lines written before every answer (not JSON, notifications,
                             answers with other ids)
    "initialize": MESSAGE    the answer to initialize, without "jsonrpc" and "id"
                             (default {"result": {"protocolVersion": "1"}})
    "billing": MESSAGE       the answer to the billing request (default {"result": {}})
    "long_noise": N          before every answer, an answer to the same id whose
                             "result" is {"subscription_tier": "TooLong", "pad": N x's}
    "exit_after_first": true exit as soon as the first line has been read
    "silent": true           read and never answer
    "holder": true           start a child that sleeps holding standard output
"""
import json
import os
import subprocess
import sys
import time

case = sys.argv[1]
args = sys.argv[2:]
with open(os.path.join(case, "record.json"), "w") as f:
    json.dump({"argv": args, "referrer": os.environ.get("GROK_OAUTH2_REFERRER"), "pid": os.getpid()}, f)
script = {}
if os.path.exists(os.path.join(case, "script.json")):
    with open(os.path.join(case, "script.json")) as f:
        script = json.load(f)

if script.get("holder"):
    holder = subprocess.Popen(["sleep", "300"], stdout=sys.stdout, stdin=subprocess.DEVNULL)
    with open(os.path.join(case, "holder.pid"), "w") as f:
        f.write(str(holder.pid))

out = sys.stdout.buffer
stdin = sys.stdin.buffer
while True:
    line = stdin.readline()
    if not line:
        break
    with open(os.path.join(case, "stdin"), "ab") as f:
        f.write(line)
    if script.get("exit_after_first"):
        sys.exit(0)
    if script.get("silent"):
        continue
    try:
        message = json.loads(line)
    except ValueError:
        continue
    for noise in script.get("noise", []):
        out.write(noise.encode() + b"\n")
    if script.get("long_noise"):
        padded = {"jsonrpc": "2.0", "id": message.get("id"),
                  "result": {"subscription_tier": "TooLong", "pad": "x" * script["long_noise"]}}
        out.write(json.dumps(padded).encode() + b"\n")
    method = message.get("method")
    if method == "initialize":
        answer = script.get("initialize", {"result": {"protocolVersion": "1"}})
    elif method == "_x.ai/billing":
        answer = script.get("billing", {"result": {}})
    else:
        answer = {"error": {"code": -32601, "message": "method not found"}}
    reply = {"jsonrpc": "2.0", "id": message.get("id")}
    reply.update(answer)
    out.write(json.dumps(reply).encode() + b"\n")
    out.flush()
# Stays until it is killed, as the agent does.
while True:
    time.sleep(60)
