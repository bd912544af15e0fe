#!/usr/bin/python3
"""A scripted Agent Client Protocol agent: JSON-RPC 2.0, one message per line.

Everything lives in the folder "fake-acp" of the working directory:
  record.json   written at start: {"argv", "env", "cwd", "pid", "pgid"}
  stdin.jsonl   every line received on standard input, appended as it arrives
  script.json   the steps to play, a JSON list (missing: no steps)

Steps, each an object; "@SESSION@" in any text sent becomes the value of "session"
of the last step that set it (default "s-1"):
  {"expect": METHOD, "as": NAME}
                              wait for the next not yet taken message with that method
                              (skipping nothing else); it becomes the one replied to,
                              and is kept under NAME when given
  {"reply": RESULT, "to": NAME}
                              answer the message last expected (or the one kept under
                              NAME) with RESULT
  {"reply_error": ERROR, "to": NAME}
                              answer it with the error object ERROR
  {"notify": METHOD, "params": P}
                              send a notification
  {"update": U}               send session/update {"sessionId", "update": U}
  {"request": METHOD, "params": P, "id": ID}
                              send a request of the agent's own
  {"expect_reply": ID}        wait for the client's answer to the request ID
  {"out": TEXT}               TEXT and a line feed on standard output, as it is
  {"long_line": N}            N bytes of "x" and a line feed on standard output
  {"err": TEXT}               TEXT and a line feed on standard error
  {"close_stdout": true}      close standard output and go on
  {"chunks": N}               N agent_message_chunk updates as fast as possible, each
                              one's text the monotonic clock in nanoseconds when written
  {"flood": N, "progress": NAME}
                              once something written to standard input waits unread,
                              N bytes of notifications the client ignores, as fast as
                              possible, the bytes written so far recorded in NAME after
                              each 64 KiB
  {"helper": true}            start a child in the same process group that sleeps, and
                              record its pid as "helper.pid"
  {"session": ID}             the session id for "@SESSION@"
  {"await_eof": true}         wait for the end of standard input
  {"stop_reading": true}      read nothing more of standard input (a line already being
                              read still arrives), leaving the client's writes to fill it
  {"exit": N}                 exit with code N
  {"hang": true}              wait for a signal forever
  {"append_wire": TEXT}       TEXT and a line feed appended to the session's Kimi Code
                              wire log, $KIMI_CODE_HOME/sessions/g/<session>/agents/main/
                              wire.jsonl (folders made as needed)
After the last step the program waits for the end of standard input and exits 0.

Started as `agent --always-approve --no-leader stdio` it is Grok Build's fork agent
instead, working in $GROK_HOME: it records its pid in fork-agent.pid, answers
"initialize", and answers "_x.ai/session/fork" by copying the source session's folder
to a sibling named by a new id. $GROK_HOME/fork-agent.json (optional) changes that:
  {"new_id": ID}        the id to answer with (the folder is still copied there)
  {"error": ERROR}      answer the fork with this error object, copying nothing
  {"noise": N}          N lines that are not JSON before each reply
  {"chatter": true}     never answer; print a line that is not JSON every 10 ms
  {"plant": {NAME: F}}  in the copy, NAME replaced by F: {"fifo": true} a named pipe,
                        {"link": PATH} a symbolic link, {"size": N} a sparse file of N bytes
"""
import array
import fcntl
import json
import os
import shutil
import subprocess
import sys
import termios
import threading
import time
import uuid

from fake_common import hang, load_json, write_json


def plant(folder, files):
    for name, how in files.items():
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            os.remove(path)
        if how.get("fifo"):
            os.mkfifo(path)
        elif "link" in how:
            os.symlink(how["link"], path)
        else:
            with open(path, "wb") as f:
                f.truncate(how["size"])


def fork_agent():
    home = os.environ["GROK_HOME"]
    with open(os.path.join(home, "fork-agent.pid"), "w") as f:
        f.write(str(os.getpid()))
    config = load_json(os.path.join(home, "fork-agent.json"), {})
    with open(os.path.join(home, "fork-agent.stdin"), "ab") as log:
        for raw in sys.stdin.buffer:
            log.write(raw)
            log.flush()
            message = json.loads(raw)
            if config.get("chatter"):
                while True:
                    sys.stdout.write("still thinking\n")
                    sys.stdout.flush()
                    time.sleep(0.01)
            for _ in range(config.get("noise", 0)):
                sys.stdout.write("Loading Grok...\n")
            reply = {"jsonrpc": "2.0", "id": message["id"]}
            if message["method"] == "initialize":
                reply["result"] = {"protocolVersion": 1}
            elif "error" in config:
                reply["error"] = config["error"]
            else:
                params = message["params"]
                new_id = config.get("new_id", str(uuid.uuid4()))
                sessions = os.path.join(home, "sessions")
                for group in sorted(os.listdir(sessions)):
                    source = os.path.join(sessions, group, params["sourceSessionId"])
                    if os.path.isdir(source):
                        target = os.path.join(sessions, group, new_id)
                        if not os.path.exists(target):
                            shutil.copytree(source, target)
                            plant(target, config.get("plant", {}))
                        break
                reply["result"] = {"newSessionId": new_id}
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()
    os._exit(0)


if sys.argv[1:] == ["agent", "--always-approve", "--no-leader", "stdio"]:
    fork_agent()

HERE = os.path.join(os.getcwd(), "fake-acp")
os.makedirs(HERE, exist_ok=True)

write_json(os.path.join(HERE, "record.json"),
           {"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgid(0)})

messages = []  # parsed client messages, in arrival order
taken = set()
stdin_ended = False
stop_reading = threading.Event()
cond = threading.Condition()
session = "s-1"


def read_stdin():
    global stdin_ended
    with open(os.path.join(HERE, "stdin.jsonl"), "ab") as log:
        def take(raw):
            log.write(raw if raw.endswith(b"\n") else raw + b"\n")
            log.flush()
            try:
                message = json.loads(raw)
            except ValueError:
                message = None
            with cond:
                messages.append(message)
                cond.notify_all()

        pending = bytearray()
        while True:
            if stop_reading.is_set():
                threading.Event().wait()
            chunk = os.read(0, 65536)
            if not chunk:
                break
            start = len(pending)
            pending += chunk
            lf = pending.find(b"\n", start)
            while lf >= 0:
                take(bytes(pending[:lf + 1]))
                del pending[:lf + 1]
                lf = pending.find(b"\n")
        if pending:
            take(bytes(pending))
    with cond:
        stdin_ended = True
        cond.notify_all()


threading.Thread(target=read_stdin, daemon=True).start()


def wait_for(find):
    with cond:
        found = [None]

        def ready():
            found[0] = find()
            return found[0] is not None or stdin_ended

        if not cond.wait_for(ready, timeout=30):
            sys.stderr.write("fake_acp_agent: timed out waiting for input\n")
            sys.stderr.flush()
            os._exit(97)
        if found[0] is None:
            os._exit(0)  # the client went away
        return found[0]


def emit_line(data):
    sys.stdout.buffer.write(data + b"\n")
    sys.stdout.buffer.flush()


def substitute(value):
    if isinstance(value, str):
        return value.replace("@SESSION@", session)
    if isinstance(value, list):
        return [substitute(v) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v) for k, v in value.items()}
    return value


def send(message):
    emit_line(json.dumps(substitute(message), separators=(",", ":"), ensure_ascii=False).encode())


steps = load_json(os.path.join(HERE, "script.json"), [])

current = None
named = {}
for step in steps:
    if "expect" in step:
        method = step["expect"]

        def find(method=method):
            for i, m in enumerate(messages):
                if i not in taken and isinstance(m, dict) and m.get("method") == method:
                    taken.add(i)
                    return m
            return None

        current = wait_for(find)
        if "as" in step:
            named[step["as"]] = current
    elif "reply" in step:
        target = named[step["to"]] if "to" in step else current
        send({"jsonrpc": "2.0", "id": target["id"], "result": step["reply"]})
    elif "reply_error" in step:
        target = named[step["to"]] if "to" in step else current
        send({"jsonrpc": "2.0", "id": target["id"], "error": step["reply_error"]})
    elif "notify" in step:
        send({"jsonrpc": "2.0", "method": step["notify"], "params": step.get("params", {})})
    elif "update" in step:
        send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session, "update": step["update"]}})
    elif "request" in step:
        send({"jsonrpc": "2.0", "id": step["id"], "method": step["request"], "params": step.get("params", {})})
    elif "expect_reply" in step:
        wanted = step["expect_reply"]

        def find_reply(wanted=wanted):
            for m in messages:
                if isinstance(m, dict) and "method" not in m and m.get("id") == wanted:
                    return m
            return None

        wait_for(find_reply)
    elif "out" in step:
        emit_line(substitute(step["out"]).encode())
    elif "long_line" in step:
        left = step["long_line"]
        chunk = b"x" * (1 << 20)
        while left > 0:
            sys.stdout.buffer.write(chunk[:left])
            left -= len(chunk)
        emit_line(b"")
    elif "err" in step:
        sys.stderr.buffer.write(step["err"].encode() + b"\n")
        sys.stderr.buffer.flush()
    elif "close_stdout" in step:
        sys.stdout.flush()
        os.close(1)
    elif "chunks" in step:
        out = sys.stdout.buffer
        for _ in range(step["chunks"]):
            out.write(b'{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s","update":'
                      b'{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"%d"}}}}\n'
                      % (session.encode(), time.monotonic_ns()))
            out.flush()
    elif "flood" in step:
        waiting = array.array("i", [0])
        while fcntl.ioctl(0, termios.FIONREAD, waiting) == 0 and waiting[0] == 0:
            time.sleep(0.01)
        line = b'{"jsonrpc":"2.0","method":"_fake/flood","params":{"pad":"%s"}}\n' % (b"x" * 100)
        chunk = line * (65536 // len(line))
        progress = os.open(os.path.join(HERE, step["progress"]), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        written = 0
        while written < step["flood"]:
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()
            written += len(chunk)
            os.pwrite(progress, b"%-20d" % written, 0)
    elif "helper" in step:
        helper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        with open(os.path.join(HERE, "helper.pid.tmp"), "w") as f:
            f.write(str(helper.pid))
        os.replace(os.path.join(HERE, "helper.pid.tmp"), os.path.join(HERE, "helper.pid"))
    elif "append_wire" in step:
        folder = os.path.join(os.environ["KIMI_CODE_HOME"], "sessions", "g", session, "agents", "main")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "wire.jsonl"), "ab") as f:
            f.write(step["append_wire"].encode() + b"\n")
    elif "session" in step:
        session = step["session"]
    elif "stop_reading" in step:
        stop_reading.set()
    elif "await_eof" in step:
        wait_for(lambda: None)
    elif "exit" in step:
        sys.stdout.flush()
        os._exit(step["exit"])
    elif "hang" in step:
        hang()
    else:
        sys.stderr.write("fake_acp_agent: unknown step %r\n" % (step,))
        os._exit(99)

wait_for(lambda: None)
os._exit(0)
