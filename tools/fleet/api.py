#!/usr/bin/python3
"""The fleet's API stand-in: one loopback WebSocket endpoint that holds many
daemons' connections and takes new ones at a limited rate, like a real API.

Each TCP connection the kernel completes is one dial. A dial waits in a
queue of at most `--backlog` connections for a handshake slot; slots come at
`--rate` per second (a token bucket holding at most 50 ms of them). A dial
that finds the queue full is reset at once ("refused"), as a server with a
full listen queue that aborts on overflow does; one whose client gives up
while it waits is "abandoned". Once admitted, the upgrade request is read,
checked (path /agent/connect, a token) and answered 101; the connection then
answers pings with pongs and a close with a close, and ignores data.

While down (command "down" on stdin) every connection is closed and every
dial is reset on arrival, as an endpoint with no server behind it does; "up"
ends that, "quit" ends the program. The daemon is told apart by its token.

Output on stdout, one JSON object a line: {"type":"ready","port":P} once
listening; a "tick" every second with the time (CLOCK_MONOTONIC, seconds),
the connections open and the counters so far; "conn" and "disc" with the
token and time for each connection that opens or closes.

Threads: one asyncio loop; the process owns every socket it holds.
"""

import argparse
import asyncio
import base64
import collections
import hashlib
import json
import resource
import socket
import struct
import sys
import time
import urllib.parse

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TICK = 1.0
ADMIT_EVERY = 0.005


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def frame(opcode, payload=b""):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


def unmask(payload, mask):
    n = len(payload)
    if n == 0:
        return b""
    m = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(m, "big")).to_bytes(n, "big")


def parse_frames(buf):
    """Takes whole frames off the front of `buf`: [(opcode, payload)]."""
    out = []
    while len(buf) >= 2:
        op, n, i = buf[0] & 0x0F, buf[1] & 0x7F, 2
        masked = buf[1] & 0x80
        if n == 126:
            if len(buf) < 4:
                break
            n, i = struct.unpack(">H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                break
            n, i = struct.unpack(">Q", buf[2:10])[0], 10
        mask = b""
        if masked:
            if len(buf) < i + 4:
                break
            mask, i = bytes(buf[i:i + 4]), i + 4
        if len(buf) < i + n:
            break
        payload = bytes(buf[i:i + n])
        del buf[:i + n]
        out.append((op, unmask(payload, mask) if masked else payload))
    return out


class Conn(asyncio.Protocol):
    """One dial: queued, admitted (reading the upgrade), open, or over."""

    def __init__(self, api):
        self.api = api
        self.transport = None
        self.buf = bytearray()
        self.state = "new"
        self.id = None

    def connection_made(self, transport):
        self.transport = transport
        self.api.on_dial(self)

    def data_received(self, data):
        self.buf += data
        if self.state == "admitted":
            self.try_upgrade()
        elif self.state == "open":
            self.on_frames()

    def connection_lost(self, exc):
        self.api.on_lost(self)

    def reset(self):
        """Ends the connection with a RST, as a refusing server does."""
        self.state = "reset"
        sock = self.transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.transport.abort()

    def close(self):
        self.state = "closed"
        self.transport.close()

    def try_upgrade(self):
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buf) > 16384:
                self.refuse(400)
            return
        head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        del self.buf[:end + 4]
        parts = head[0].split(" ")
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        url = urllib.parse.urlsplit(parts[1] if len(parts) > 1 else "")
        token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        key = headers.get("sec-websocket-key", "")
        if url.path != "/agent/connect" or not token or not key:
            self.refuse(403 if not token else 400)
            return
        self.transport.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n").encode())
        self.state = "open"
        self.id = token
        self.api.on_open(self)
        if self.buf:
            self.on_frames()

    def refuse(self, status):
        self.api.counts["bad"] += 1
        self.transport.write(f"HTTP/1.1 {status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        self.close()

    def on_frames(self):
        for op, payload in parse_frames(self.buf):
            if op == 0x9:
                self.transport.write(frame(0xA, payload))
            elif op == 0x8:
                self.transport.write(frame(0x8, payload[:2]))
                self.close()
                return
            elif op in (0x1, 0x2, 0x0):
                self.api.counts["messages"] += 1


class Api:
    def __init__(self, rate, backlog):
        self.rate = rate
        self.backlog = backlog
        self.up = True
        self.pending = collections.deque()
        self.open = {}  # token -> Conn
        self.counts = collections.Counter(dials=0, served=0, refused=0, abandoned=0, bad=0, messages=0)
        self.tokens = 0.0
        self.waiting = 0  # connections in `pending` still queued
        self.wake = asyncio.Event()  # set when a dial is queued
        self.burst = max(1.0, rate * 0.05)

    def on_dial(self, conn):
        self.counts["dials"] += 1
        if not self.up or self.waiting >= self.backlog:
            self.counts["refused"] += 1
            conn.reset()
            return
        conn.state = "queued"
        self.waiting += 1
        self.pending.append(conn)
        self.wake.set()

    def on_open(self, conn):
        self.counts["served"] += 1
        old = self.open.get(conn.id)
        if old is not None and old is not conn:
            old.close()
        self.open[conn.id] = conn
        emit({"type": "conn", "id": conn.id, "t": time.monotonic()})

    def on_lost(self, conn):
        if conn.state == "queued":
            self.counts["abandoned"] += 1
            self.waiting -= 1
        if conn.state in ("queued", "admitted", "open"):
            conn.state = "gone"
        if conn.id is not None and self.open.get(conn.id) is conn:
            del self.open[conn.id]
            emit({"type": "disc", "id": conn.id, "t": time.monotonic()})

    def go_down(self):
        self.up = False
        for c in list(self.pending):
            if c.state == "queued":
                self.counts["refused"] += 1
                c.reset()
        self.pending.clear()
        self.waiting = 0
        for c in list(self.open.values()):
            c.close()

    async def admit(self):
        last = time.monotonic()
        while True:
            if not self.pending:
                self.wake.clear()
                await self.wake.wait()
            await asyncio.sleep(ADMIT_EVERY)
            now = time.monotonic()
            self.tokens = min(self.burst, self.tokens + (now - last) * self.rate)
            last = now
            while self.tokens >= 1 and self.pending:
                c = self.pending.popleft()
                if c.state != "queued":
                    continue
                self.tokens -= 1
                self.waiting -= 1
                c.state = "admitted"
                c.try_upgrade()

    async def tick(self):
        while True:
            await asyncio.sleep(TICK - time.monotonic() % TICK)
            emit(dict(type="tick", t=time.monotonic(), up=self.up, connected=len(self.open),
                      queued=self.waiting, **self.counts))

    async def commands(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = (await reader.readline()).decode().strip()
            if line == "down":
                self.go_down()
            elif line == "up":
                self.up = True
            elif line in ("quit", ""):
                return
            emit(dict(type="ack", cmd=line, t=time.monotonic(), **self.counts))


async def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rate", type=float, default=100, help="handshakes per second")
    p.add_argument("--backlog", type=int, default=128, help="dials that may wait for a handshake")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    api = Api(args.rate, args.backlog)
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    # The kernel's queue is deep so that every dial reaches the admission
    # queue above, where it is counted.
    server = await loop.create_server(lambda: Conn(api), sock=sock, backlog=4096)
    emit({"type": "ready", "port": sock.getsockname()[1], "nofile": hard})
    tasks = [asyncio.create_task(api.admit()), asyncio.create_task(api.tick())]
    await api.commands()
    for t in tasks:
        t.cancel()
    server.close()
    for c in list(api.open.values()):
        c.transport.abort()


if __name__ == "__main__":
    asyncio.run(main())
