"""What the scripted agents share: records written whole, compact JSON text, standard
input logged line by line as it arrives, and waiting for a signal forever.

A fake imports it by name: a script's own folder is on the module path.
"""
import json
import os
import select
import signal
import sys
import threading
import time


def write_json(path, value):
    """Writes the JSON file whole, so that a reader never sees half of it."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def load_json(path, missing):
    """The JSON value in the file, or `missing` when there is no such file."""
    if not os.path.exists(path):
        return missing
    with open(path) as f:
        return json.load(f)


_append_lock = threading.Lock()


def append_to(folder, name, text):
    """Appends the text to the folder's file, one writer at a time across threads."""
    with _append_lock:
        with open(os.path.join(folder, name), "a") as f:
            f.write(text)


def append_in_handler(folder, name, text):
    """Appends the text to the folder's file from a signal handler: without append_to's
    lock, which the interrupted code may hold (a second signal landing while the handler
    runs interrupts the handler itself), and in one write, which O_APPEND keeps whole."""
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def as_text(value):
    """A string as it is, anything else as compact JSON."""
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def emit(stream, data):
    stream.write(data)
    stream.flush()


def read_http_request(conn):
    """The head (bytes, without its blank line) and the body (as many bytes as its
    Content-Length names, fewer if the client stops) of one request; (None, None) when the
    connection ends before a whole head."""
    data = b""
    while b"\r\n\r\n" not in data:
        block = conn.recv(65536)
        if not block:
            return None, None
        data += block
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        block = conn.recv(65536)
        if not block:
            break
        body += block
    return head, body


def close_on_usr1(listener):
    """SIGUSR1 closes the listening socket, and the server runs on without it, its
    connections open: its port is then free for anyone while its process lives.

    Called before the server tells where it listens: a test may send the signal as soon
    as it knows, and until the handler is set the signal ends the process. Returns the
    wake-up descriptor for serve_forever."""
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    signal.signal(signal.SIGUSR1, lambda *_: listener.close())
    return wake_read


def serve_forever(listener, wake_read, serve):
    """Accepts connections for ever, each served by `serve(conn)` on a thread of its own,
    while signal handlers still run. Python runs a handler on the main thread only once it
    is back in the interpreter: a signal landing just before the main thread blocks in
    accept, or on a serving thread, would leave the handler waiting for the next client.
    The wake-up descriptor (from close_on_usr1) ends that wait."""
    while True:
        try:
            ready, _, _ = select.select([listener, wake_read], [], [])
            if wake_read in ready:
                os.read(wake_read, 512)
            if listener in ready:
                conn, _ = listener.accept()
                threading.Thread(target=serve, args=(conn,), daemon=True).start()
        except (OSError, ValueError):
            if listener.fileno() < 0:
                hang()
            raise


def hang():
    while True:
        signal.pause()


class StdinLog:
    """Appends every line of standard input to a file as it arrives (a last line without
    a line feed gets one) and counts them; `ended` once the input ends."""

    def __init__(self, path, name):
        self.path = path
        self.name = name
        self.lines = 0
        self.ended = False
        self.cond = threading.Condition()
        self.reader = None

    def _read(self):
        with open(self.path, "ab") as log:
            for raw in sys.stdin.buffer:
                log.write(raw if raw.endswith(b"\n") else raw + b"\n")
                log.flush()
                with self.cond:
                    self.lines += 1
                    self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def start(self):
        if self.reader is None:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def wait_for(self, predicate, poll=None):
        """Waits until the predicate holds; after 30 seconds the program exits 97. With
        `poll`, waits in steps of that many seconds, so that signal handlers run."""
        self.start()
        deadline = time.monotonic() + 30
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    sys.stderr.write("%s: timed out waiting for input\n" % self.name)
                    sys.stderr.flush()
                    os._exit(97)
                self.cond.wait(min(left, poll) if poll else left)
