"""The fleet's API stand-in on loopback: it must count every dial, admit at
its rate, reset what its queue cannot hold, drop everyone while away, and
speak enough WebSocket to keep a daemon connected."""

import base64
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
API = os.path.join(ROOT, "tools", "fleet", "api.py")


class StandIn:
    def __init__(self, rate, backlog):
        self.proc = subprocess.Popen([sys.executable, API, "--rate", str(rate), "--backlog", str(backlog)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.wait(lambda e: e["type"] == "ready")["port"]

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.events.append(json.loads(line))
                self.cv.notify_all()

    def wait(self, pred, timeout=5.0):
        with self.cv:
            found = self.cv.wait_for(lambda: next((e for e in self.events if pred(e)), None), timeout)
        assert found, "no such event from the stand-in"
        return found

    def command(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()
        return self.wait(lambda e: e["type"] == "ack" and e["cmd"] == cmd)["t"]

    def tick_after(self, t):
        return self.wait(lambda e: e["type"] == "tick" and e["t"] > t, 3.0)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def api(request):
    rate, backlog = getattr(request, "param", (1000, 100))
    s = StandIn(rate, backlog)
    yield s
    s.close()


class WasReset:
    """A dial reset before its request was sent (on loopback the reset can
    come before connect returns)."""

    def recv(self, n):
        raise ConnectionResetError

    def close(self):
        pass


def dial(port, path="/agent/connect?token=fleet-1", key=None):
    key = key or base64.b64encode(os.urandom(16)).decode()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    except (ConnectionResetError, BrokenPipeError):
        return WasReset()
    return s


def answer(s, whole=False):
    """The status line of the answer (or all of its head), or "reset" / "closed"."""
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                return "closed"
            buf += chunk
    except ConnectionResetError:
        return "reset"
    return buf.decode() if whole else buf.split(b"\r\n")[0].decode()


def masked(opcode, payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


def read_frame(s):
    head = s.recv(2)
    n = head[1] & 0x7F
    return head[0] & 0x0F, s.recv(n) if n else b""


@pytest.mark.parametrize("api", [(20, 10)], indirect=True)
def test_admits_at_its_rate_and_resets_what_the_queue_cannot_hold(api):
    t0 = time.monotonic()
    socks = [dial(api.port, f"/agent/connect?token=fleet-{i}") for i in range(40)]
    results, times = [], []
    for s in socks:
        results.append(answer(s))
        times.append(time.monotonic())
        s.close()
    served = [t for r, t in zip(results, times) if r.startswith("HTTP/1.1 101")]
    resets = results.count("reset")
    assert served and resets + len(served) == 40, results
    # The queue holds 10; the bucket may hold one more token at the start.
    assert 10 <= len(served) <= 12
    # 20 handshakes a second: the last one no earlier than its share of time.
    assert max(served) - t0 >= (len(served) - 2) / 20
    tick = api.tick_after(max(times))
    assert (tick["dials"], tick["served"], tick["refused"]) == (40, len(served), resets)


def test_answers_pings_and_a_close(api):
    # The key and accept value of RFC 6455's own example.
    s = dial(api.port, key="dGhlIHNhbXBsZSBub25jZQ==")
    head = answer(s, whole=True)
    assert head.startswith("HTTP/1.1 101") and "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in head
    api.wait(lambda e: e["type"] == "conn" and e["id"] == "fleet-1")
    s.sendall(masked(0x9, b"ping-1"))
    assert read_frame(s) == (0xA, b"ping-1")
    s.sendall(masked(0x1, b"an agent line"))
    s.sendall(masked(0x8, struct.pack(">H", 1000)))
    assert read_frame(s) == (0x8, struct.pack(">H", 1000))
    api.wait(lambda e: e["type"] == "disc" and e["id"] == "fleet-1")
    s.close()


def test_away_drops_every_connection_and_resets_every_dial(api):
    s = dial(api.port)
    assert answer(s).startswith("HTTP/1.1 101")
    t_down = api.command("down")
    assert s.recv(1) == b""
    s.close()
    for _ in range(3):
        d = dial(api.port)
        assert answer(d) == "reset"
        d.close()
    tick = api.tick_after(time.monotonic() + 0.01)
    assert tick["connected"] == 0 and tick["refused"] == 3 and tick["dials"] == 4 and not tick["up"]
    assert t_down <= tick["t"]
    api.command("up")
    d = dial(api.port)
    assert answer(d).startswith("HTTP/1.1 101")
    d.close()


@pytest.mark.parametrize("path,status", [
    ("/agent/connect", "HTTP/1.1 403 Refused"),             # no token
    ("/elsewhere?token=fleet-1", "HTTP/1.1 400 Refused"),   # wrong path
])
def test_refuses_a_bad_upgrade(api, path, status):
    s = dial(api.port, path)
    assert answer(s) == status
    s.close()
