"""Every agent line reaches the API, or is accounted for.

Realistic bursts into an API written with Python's websockets, a line of
several megabytes, connections on which the API stops reading (the daemon's
queued lines are sent again on the next connection), and a send queue that
fills (drops counted, logged once, and reported to the API at the gap).
"""
import base64
import hashlib
import json
import os
import select
import socket
import struct
import threading
import time

from conftest import TOKEN
from harness import is_startup_state, wait_until

AGENT = os.path.join(os.path.dirname(__file__), "burst_agent.py")


def prompt(content):
    return json.dumps({"type": "prompt", "content": content})


def types_and_seqs(raw_messages):
    out = []
    for raw in raw_messages:
        m = json.loads(raw)
        out.append((m.get("type"), m.get("seq")))
    return out


# ---- a raw WebSocket server whose reading the test controls ----

class RawConn:
    """One accepted connection: upgrade done, reads only when told to."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.messages = []  # whole text messages read, in order
        req = b""
        while b"\r\n\r\n" not in req:
            chunk = sock.recv(4096)
            assert chunk, "no upgrade request"
            req += chunk
        head, _, self.buf = req.partition(b"\r\n\r\n")
        key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")
               if l.lower().startswith(b"sec-websocket-key:")][0]
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def send_text(self, text):
        data = text.encode()
        n = len(data)
        if n < 126:
            head = bytes([0x81, n])
        elif n < 65536:
            head = bytes([0x81, 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x81, 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + data)

    def _frames(self):
        """Parses whole frames out of the buffer."""
        while True:
            b = self.buf
            if len(b) < 2:
                return
            op, n, off = b[0] & 0x0F, b[1] & 0x7F, 2
            if n == 126:
                if len(b) < 4:
                    return
                n, off = struct.unpack(">H", b[2:4])[0], 4
            elif n == 127:
                if len(b) < 10:
                    return
                n, off = struct.unpack(">Q", b[2:10])[0], 10
            if len(b) < off + 4 + n:
                return
            mask = b[off:off + 4]
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(b[off + 4:off + 4 + n])) \
                if n < 4096 else _unmask(b[off + 4:off + 4 + n], mask)
            self.buf = b[off + 4 + n:]
            yield b[0] & 0x80, op, payload

    def read_all(self, until_eof=True, idle=None):
        """Reads and parses until EOF (or until `idle` seconds pass with no data)."""
        partial = b""
        self.sock.setblocking(False)
        while True:
            r, _, _ = select.select([self.sock], [], [], idle if idle else 30)
            if not r:
                break
            try:
                chunk = self.sock.recv(1 << 20)
            except (ConnectionResetError, BlockingIOError):
                chunk = b""
            if not chunk:
                break
            self.buf += chunk
            for fin, op, payload in self._frames():
                if op in (0x1, 0x0):
                    partial += payload
                    if fin:
                        self.messages.append(partial)
                        partial = b""
                elif op == 0x9:
                    self.sock.sendall(bytes([0x8A, len(payload)]) + payload)
                elif op == 0x8:
                    return
        return


def _unmask(data, mask):
    m = (mask * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(m, "big")).to_bytes(len(data), "big")


class RawApi:
    """Listens on loopback with a small receive buffer; hands each accepted
    connection to the next handler of a list, on a thread of its own."""

    def __init__(self, handlers, rcvbuf=64 * 1024):
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(8)
        self.port = self.lsock.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"
        self.handlers = list(handlers)
        self.conns = []
        self.errors = []
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        for handler in self.handlers:
            try:
                sock, _ = self.lsock.accept()
            except OSError:
                return
            conn = RawConn(sock)
            self.conns.append(conn)

            def run(h=handler, c=conn):
                try:
                    h(c)
                except Exception as e:  # reported by the test
                    self.errors.append(repr(e))
            t = threading.Thread(target=run, daemon=True)
            t.start()
            self.threads.append(t)

    def close(self):
        self.lsock.close()
        for c in self.conns:
            c.sock.close()


# ---- the tests ----

def test_a_streamed_answer_arrives_whole(api, make_daemon):
    """2,000 updates growing to 32 KB (about 32 MB), printed as fast as the
    agent can, into an API that reads at a Python server's pace."""
    d = make_daemon(api.url, pi_cli_path=AGENT)
    api.wait_connected()
    d.wait_log("Connected to API")
    api.send(prompt("answer 2000"))
    got = api.recv_until(lambda raw: b'"agent_end"' in raw, timeout=120)
    assert is_startup_state(got[0])
    got = got[1:]
    seen = types_and_seqs(got)
    assert seen[0] == ("agent_start", None)
    assert seen[1:2001] == [("message_update", i) for i in range(2000)]
    assert seen[2001:] == [("message_end", 2000), ("turn_end", 2001), ("agent_end", 2002)]
    assert len(json.loads(got[2000])["message"]["content"][0]["text"]) == 32000
    assert not d.find("Output handler error")


def test_a_9mb_line_arrives_byte_for_byte(api, make_daemon):
    d = make_daemon(api.url, pi_cli_path=AGENT)
    api.wait_connected()
    d.wait_log("Connected to API")
    api.send(prompt("big 9000000"))
    got = api.recv_until(lambda raw: b'"after"' in raw, timeout=60)
    assert is_startup_state(got[0])
    got = got[1:]
    assert [json.loads(m)["type"] for m in got] == ["before", "tool_execution_end", "after"]
    head = b'{"type":"tool_execution_end","result":"'
    assert got[1] == head + b"r" * (9000000 - len(head) - 2) + b'"}'
    assert not d.find("Error reading process output")


def test_lines_queued_across_two_stalled_connections_all_arrive(make_daemon):
    """The API reads nothing on two connections in a row; each ends in the
    write time-out. Every line reaches the API exactly once, in order: what
    a stalled connection's socket had taken is read by that connection after
    the daemon has given up on it, the rest comes again on the next one."""
    stall_for = 13.0  # longer than the daemon's 10 s write time-out

    def stalled(burst):
        def handle(conn):
            conn.send_text(prompt(burst))
            time.sleep(stall_for)
            conn.read_all()
        return handle

    def good(conn):
        conn.read_all(idle=3)

    api = RawApi([stalled("burst 4000 2000"), stalled("burst 2000 2000"), good])
    try:
        d = make_daemon(api.url, pi_cli_path=AGENT)
        for i in (1, 2):
            d.wait_log("WebSocket write error", count=i, timeout=30)
        d.wait_log("Connected to API", count=3, timeout=30)
        wait_until(lambda: len(api.threads) == 3 and not any(t.is_alive() for t in api.threads),
                   timeout=60, what="the three connections to end")
        assert not api.errors
        per_conn = [types_and_seqs(c.messages) for c in api.conns]
        # Each connection delivers a contiguous, ordered run.
        delivered = [m for run in per_conn for m in run]
        first = [s for t, s in delivered if t == "burst" and s is not None]
        # Two bursts: 0..3999 then 0..1999, each once and in order overall.
        assert first == list(range(4000)) + list(range(2000)), \
            f"lengths per connection: {[len(r) for r in per_conn]}"
        assert [m for m in delivered if m[0] == "burst_done"] == [("burst_done", 4000), ("burst_done", 2000)]
        assert len(per_conn[2]) > 0, "the good connection carried what was left"
        assert not d.find("Output handler error")
    finally:
        api.close()


def test_a_full_queue_drops_counts_and_reports_at_the_gap(make_daemon):
    """1 MiB of budget, an API that pauses: the overflow is refused, logged
    at most once a second, counted, and the API learns of every line
    missing, the first gap where it is."""
    paused = threading.Event()
    resume = threading.Event()

    def handle(conn):
        # The agent's start is told at the connection; a second later the
        # burst's first drop is logged where it starts.
        time.sleep(1.2)
        conn.send_text(prompt("burst 1 10"))
        conn.read_all(idle=1.2)
        conn.send_text(prompt("burst 10000 2000"))
        paused.set()
        resume.wait(30)
        conn.read_all(idle=2)
        conn.send_text(prompt("burst 1 10"))
        conn.read_all(idle=2)

    api = RawApi([handle])
    try:
        d = make_daemon(api.url, pi_cli_path=AGENT,
                        config={"send_buffer_bytes": 1 << 20, "max_line_bytes": 65536})
        assert paused.wait(10)
        d.wait_log("Output handler error", timeout=20)
        time.sleep(1.0)  # the agent has printed the rest of its burst
        resume.set()
        d.wait_log("Dropped agent output lines", timeout=30)
        api.threads[0].join(30)
        assert not api.errors
        msgs = api.conns[0].messages
        assert is_startup_state(msgs[0])
        assert types_and_seqs(msgs[1:3]) == [("burst", 0), ("burst_done", 1)]
        msgs = msgs[3:]
        # The next prompt's two lines come last; before them the first burst
        # (10 000 lines and its burst_done): the lines that went, in order,
        # and the notices, whose counts are exactly the lines missing. The
        # first gap's notice stands in its place; a gap within a second of
        # a notice is told by the next one, so only the total is exact.
        seen = types_and_seqs(msgs)
        assert seen[-2:] == [("burst", 0), ("burst_done", 1)]
        first_burst = [("burst", i) for i in range(10000)] + [("burst_done", 10000)]
        went, dropped, notices = [], 0, 0
        for raw, m in zip(msgs[:-2], seen[:-2]):
            if m[0] == "agent_error":
                text = json.loads(raw)["message"]
                n = int(text.split()[1])
                assert text == f"dropped {n} agent output lines: send buffer full"
                assert n > 0
                if notices == 0:
                    gap_at = len(went)
                dropped += n
                notices += 1
            else:
                went.append(m)
        # A line's place in the burst is its seq (burst_done has 10000).
        assert all(m == first_burst[m[1]] for m in went)
        assert all(a[1] < b[1] for a, b in zip(went, went[1:])), "in order, each once"
        assert len(went) + dropped == 10001, "every line delivered or reported"
        assert notices >= 1 and dropped > 0
        assert went[:gap_at] == first_burst[:gap_at], "nothing is missing before the first notice"
        # Drops are logged at most once a second: the first where it starts
        # (unless a report came within the second), and a count per second
        # after; the counts add up to what the API was told.
        starts = d.find("Output handler error")
        ends = d.find("Dropped agent output lines")
        assert {e["error"] for e in starts} == {"send buffer full"}
        assert 1 <= len(starts) <= len(ends)
        assert {e["reason"] for e in ends} == {"send buffer full"}
        assert sum(int(e["count"]) for e in ends) == dropped
    finally:
        api.close()
