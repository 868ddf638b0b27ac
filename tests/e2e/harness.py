"""Stand-ins and helpers for the end-to-end tests of corvane-agent.

ApiServer is a loopback WebSocket server built on Python's websockets (not on
the daemon's own WebSocket library) running on a thread of its own. Daemon
starts the built binary with a configuration file and fake-pi as its agent
CLI and collects its log lines as they come.
"""

import asyncio
import concurrent.futures
import http
import json
import os
import queue
import re
import signal
import subprocess
import threading
import time
import urllib.parse

import websockets

TIMEOUT = float(os.environ.get("CORVANE_E2E_TIMEOUT", "10"))

# The agent CLI starts before the first connection: its agent_started event
# waits for it and is the connection's first message (it is not an agent
# line: no drop, no gap).
def is_startup_state(msg):
    """True for the agent_started event of the daemon's first start."""
    if isinstance(msg, (bytes, str)):
        msg = json.loads(msg)
    return (lifecycle(msg) == "agent_started" and msg["data"]["cause"] == "start"
            and isinstance(msg["data"]["pid"], int))


def lifecycle(msg):
    """The event name of a lifecycle event (agent_started, agent_exited), else None."""
    if isinstance(msg, (bytes, str)):
        try:
            msg = json.loads(msg)
        except ValueError:
            return None
    if (isinstance(msg, dict) and msg.get("type") == "agent_event"
            and msg.get("event") in ("agent_started", "agent_exited")):
        return msg["event"]
    return None


# The variables the daemon reads a proxy from, in lower case.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def wait_until(cond, timeout=TIMEOUT, what="condition"):
    """Waits for cond() to hold, checking every 5 ms; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


class ApiServer:
    """The API: accepts /agent/connect?token=..., records what arrives."""

    def __init__(self, token, port=0, ssl_context=None):
        self.token = token
        self.port = port
        self.ssl_context = ssl_context  # serves wss:// with it
        self.paths = []  # request paths of accepted connections, in order
        self.refused = []  # request paths refused
        self.messages = queue.Queue()  # (bytes, is_binary) in arrival order
        self.conn = None
        self.disconnects = 0
        self.close_codes = []  # per ended connection: the close code the daemon sent, or None
        self._loop = None
        self._server = None
        self._thread = None
        self._lock = threading.Lock()

    # ---- lifecycle ----
    def start(self):
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        def run():
            asyncio.set_event_loop(self._loop)
            self._server = self._loop.run_until_complete(
                websockets.serve(self._handler, "127.0.0.1", self.port,
                                 process_request=self._process_request,
                                 max_size=None, compression=None, ssl=self.ssl_context))
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        assert ready.wait(TIMEOUT)
        return self

    def stop(self):
        """Closes every connection and stops listening (the port stays known)."""
        if self._loop is None:
            return

        async def shut():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(shut(), self._loop).result(TIMEOUT)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(TIMEOUT)
        self._loop.close()
        self._loop = None
        self.conn = None

    @property
    def url(self):
        if self.ssl_context is not None:
            return f"wss://localhost:{self.port}"
        return f"ws://127.0.0.1:{self.port}"

    # ---- the server side ----
    async def _process_request(self, path, _headers):
        query = urllib.parse.urlsplit(path).query
        if not query.startswith("token=") or query[len("token="):] != self.token:
            with self._lock:
                self.refused.append(path)
            return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
        return None

    async def _handler(self, ws, path):
        with self._lock:
            self.paths.append(path)
            self.conn = ws
        try:
            async for msg in ws:
                if isinstance(msg, str):
                    self.messages.put((msg.encode("utf-8"), False))
                else:
                    self.messages.put((msg, True))
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._lock:
                if self.conn is ws:
                    self.conn = None
                self.disconnects += 1
                # The daemon's close code (None: no close frame came).
                self.close_codes.append(ws.close_rcvd.code if ws.close_rcvd is not None else None)

    # ---- test side ----
    def wait_connected(self, count=1):
        wait_until(lambda: len(self.paths) >= count and self.conn is not None,
                   what=f"connection #{count}")

    def send(self, payload):
        """Sends str as a text message, bytes as a binary message."""
        conn = self.conn
        assert conn is not None, "daemon not connected"
        asyncio.run_coroutine_threadsafe(conn.send(payload), self._loop).result(TIMEOUT)

    def ping(self, timeout=TIMEOUT):
        """True when the daemon answers a ping on the current connection in time."""
        conn = self.conn
        assert conn is not None, "daemon not connected"

        async def ping_pong():
            pong = await conn.ping()
            await asyncio.wait_for(pong, timeout)

        try:
            asyncio.run_coroutine_threadsafe(ping_pong(), self._loop).result(timeout + 1)
        except (asyncio.TimeoutError, concurrent.futures.TimeoutError, websockets.ConnectionClosed):
            return False
        return True

    def recv(self, timeout=TIMEOUT):
        """The next message's bytes (text messages as their UTF-8)."""
        data, _binary = self.messages.get(timeout=timeout)
        return data

    def recv_until(self, pred, timeout=TIMEOUT):
        """Messages up to and including the first for which pred holds."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching message; got {got!r}")
            try:
                got.append(self.recv(timeout=left))
            except queue.Empty:
                raise AssertionError(f"no matching message; got {got!r}") from None
            if pred(got[-1]):
                return got

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.messages.get_nowait()[0])
            except queue.Empty:
                return out


LOG_ITEM = re.compile(rb'([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)')


def parse_log_line(line):
    """A plain-layout log line as a dict of text values."""
    fields = {}
    for key, value in LOG_ITEM.findall(line):
        if value.startswith(b'"'):
            value = re.sub(rb'\\(["\\])', rb"\1", value[1:-1])
        fields[key.decode()] = value.decode("utf-8", "surrogateescape")
    return fields


class Daemon:
    """corvane-agent started as a process, with its log lines collected."""

    def __init__(self, tmp_path, api_url, token, pi_cli_path=None, debug=False,
                 reconnect=1, max_reconnect=2, env=None, vm_id="vm-e2e", config=None, binary=None,
                 stderr=None):
        self.tmp = tmp_path
        self.token = token
        self.pi_log = tmp_path / "pi-input.log"
        self.pi_pid = tmp_path / "pi.pid"
        self.config = tmp_path / "config.json"
        self.config.write_text(json.dumps({
            "api_url": api_url,
            "vm_id": vm_id,
            "agent_token": token,
            "reconnect_interval": reconnect,
            "max_reconnect_interval": max_reconnect,
            "pi_cli_path": pi_cli_path or os.environ["FAKE_PI"],
            **(config or {}),
        }))
        # A proxy in the caller's environment would take the daemon's dials
        # elsewhere; a test that wants one names it.
        self.env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        self.env.update({"FAKE_PI_LOG": str(self.pi_log), "FAKE_PI_PID_FILE": str(self.pi_pid)})
        self.env.update(env or {})
        self.args = [binary or os.environ["CORVANE_AGENT"], "-config", str(self.config)]
        if debug:
            self.args.append("-debug")
        # A descriptor for the daemon's stderr; None: a pipe read as lines come.
        self.stderr = stderr
        self._reader = None
        self.raw = []  # raw stderr lines (bytes)
        self.lines = []  # parsed log lines
        self._cv = threading.Condition()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if self.stderr is None else self.stderr,
                                     env=self.env)
        if self.stderr is None:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
        return self

    def read_log(self, stream):
        """Collects log lines from stream (the daemon's stderr) from now on."""
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream=None):
        for raw in stream or self.proc.stderr:
            raw = raw.rstrip(b"\n")
            with self._cv:
                self.raw.append(raw)
                self.lines.append(parse_log_line(raw))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    # ---- log lines ----
    def msgs(self, start=0):
        with self._cv:
            return [line.get("msg") for line in self.lines[start:]]

    def mark(self):
        with self._cv:
            return len(self.lines)

    def wait_log(self, msg, start=0, count=1, timeout=TIMEOUT, **fields):
        """Waits for the count-th line from index start with this msg and fields."""
        def matches(line):
            return line.get("msg") == msg and all(line.get(k) == v for k, v in fields.items())

        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                hits = [i for i in range(start, len(self.lines)) if matches(self.lines[i])]
                if len(hits) >= count:
                    return self.lines[hits[count - 1]]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line {msg!r} {fields}; got {self.msgs(start)}")
                self._cv.wait(left)

    def find(self, msg, start=0):
        with self._cv:
            return [line for line in self.lines[start:] if line.get("msg") == msg]

    # ---- the agent CLI's side ----
    def pi_input(self):
        """Lines fake-pi received on stdin so far (bytes, without LF)."""
        try:
            data = self.pi_log.read_bytes()
        except FileNotFoundError:
            return []
        return data.split(b"\n")[:-1]

    def wait_pi_input(self, count, timeout=TIMEOUT):
        return wait_until(lambda: (lambda got: got if len(got) >= count else None)(self.pi_input()),
                          timeout, what=f"{count} lines on the agent CLI's stdin; got {self.pi_input()}")

    def pi_pid_value(self):
        try:
            return int(self.pi_pid.read_text().strip())
        except (FileNotFoundError, ValueError):
            return None

    # ---- ending ----
    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=TIMEOUT):
        status = self.proc.wait(timeout)
        if self._reader:
            self._reader.join(timeout)
        return status

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        pid = self.pi_pid_value()
        if pid and process_alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def check_hygiene(self):
        """No token and no sanitizer report anywhere in the log."""
        text = b"\n".join(self.raw)
        assert self.token.encode() not in text, "the agent token appeared in the log"
        for word in (b"ThreadSanitizer", b"AddressSanitizer", b"runtime error:", b"LeakSanitizer"):
            assert word not in text, text.decode("utf-8", "replace")



def make_cert(tmp_path, host="localhost"):
    """A test CA and a certificate for `host` signed by it, made with the
    openssl command line in tmp_path: (ca, cert, key) paths."""
    ca, key, cert = (str(tmp_path / n) for n in ("ca.pem", "srv.key", "srv.pem"))
    cnf = tmp_path / "ext.cnf"
    cnf.write_text(f"subjectAltName=DNS:{host}\n")
    for cmd in (f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=ca "
                f"-keyout {tmp_path}/ca.key -out {ca}",
                f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={host} "
                f"-keyout {key} -out {tmp_path}/srv.csr",
                f"openssl x509 -req -in {tmp_path}/srv.csr -CA {ca} -CAkey {tmp_path}/ca.key -CAcreateserial "
                f"-days 1 -extfile {cnf} -out {cert}"):
        subprocess.run(cmd.split(), check=True, capture_output=True)
    return ca, cert, key


def stat_fields(pid):
    """(state, ppid) of pid, or None once it is gone (reaped, also between
    the open and the read)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    rest = stat[stat.rindex(b")") + 2:].split()
    return rest[0].decode(), int(rest[1])


def process_alive(pid):
    """True while pid exists and is not a zombie."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")
