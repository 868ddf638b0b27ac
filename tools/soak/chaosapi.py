"""The soak's API: a WebSocket server on loopback that can misbehave on cue.

Written on asyncio streams rather than a WebSocket library so that every
fault is under its control: resetting the TCP connection (RST), half-closing
it (FIN without a close frame), closing with any code (valid or not),
pausing its reads, reading at a limited rate (a slow link), failing the
connection with 1007 on a text message that is not valid UTF-8 (as RFC 6455
asks; off unless set), answering no pings, going away and coming back on the
same port, and answering the upgrade with 503 for a while.

Every text message that arrives is handed to `on_message(conn, payload)` on
the event loop thread; nothing here keeps the messages.
"""

import asyncio
import base64
import hashlib
import socket
import struct
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def unmask(data, mask):
    n = len(data)
    if n == 0:
        return data
    key = (mask * ((n + 3) // 4))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


class Conn:
    """One accepted daemon connection, as the API sees it."""

    def __init__(self, api, idx, reader, writer):
        self.api = api
        self.idx = idx
        self.run = api.current_run()
        self.reader = reader
        self.writer = writer
        self.accepted = time.time()
        self.ended = None
        self.end_reason = None  # who ended it and how: "peer close 1000", "eof", "rst (fault)", ...
        self.answer_pings = True
        self.pings = 0
        self.reading = asyncio.Event()
        self.reading.set()
        self.closing = False
        self.messages = 0
        self.read_rate = None  # bytes per second while the link is slow
        self.strict_utf8 = False
        self.invalid_utf8 = 0  # text messages refused with 1007

    @property
    def open(self):
        return self.ended is None

    def send_text(self, text):
        if not self.open or self.closing:
            return False
        self.writer.write(frame(0x1, text.encode()))
        return True

    # ---- faults ----
    def reset(self):
        """RST: linger 0, then close."""
        if not self.open:
            return
        try:
            sock = self.writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self._end("rst (fault)")
        self.writer.transport.abort()

    def half_close(self):
        """FIN without a close frame; the daemon's own close ends the rest."""
        if self.open and not self.closing:
            self.closing = True
            self.end_reason = "fin (fault)"
            try:
                self.writer.write_eof()
            except (OSError, RuntimeError):
                pass

    def close_with(self, code):
        """A close frame with `code` (None: no code at all); waits 3 s for the reply."""
        if not self.open or self.closing:
            return
        self.closing = True
        self.end_reason = f"close {code if code is not None else 'without code'} (fault)"
        payload = b"" if code is None else struct.pack("!H", code) + b"soak"
        self.writer.write(frame(0x8, payload))
        asyncio.get_running_loop().call_later(3.0, self._abort_if_open)

    def _abort_if_open(self):
        if self.open:
            self._end(self.end_reason or "abort")
            self.writer.transport.abort()

    def _end(self, reason):
        if self.ended is None:
            self.ended = time.time()
            if self.end_reason is None or not self.end_reason.endswith("(fault)"):
                self.end_reason = reason
            self.api.on_end(self)

    # ---- the read loop ----
    async def serve(self):
        parts = []
        text = False
        try:
            while True:
                if not self.reading.is_set():
                    await self.reading.wait()
                head = await self.reader.readexactly(2)
                opcode, n = head[0] & 0x0F, head[1] & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                mask = await self.reader.readexactly(4) if head[1] & 0x80 else None
                data = await self.reader.readexactly(n)
                if mask:
                    data = unmask(data, mask)
                if self.read_rate:
                    await asyncio.sleep((n + 6) / self.read_rate)
                if opcode in (0x0, 0x1, 0x2):
                    if opcode != 0x0:
                        text = opcode == 0x1
                    parts.append(data)
                    if head[0] & 0x80:
                        payload = parts[0] if len(parts) == 1 else b"".join(parts)
                        parts = []
                        if text and self.strict_utf8:
                            try:
                                payload.decode("utf-8")
                            except UnicodeDecodeError:
                                self.invalid_utf8 += 1
                                self.close_with(1007)
                                continue
                        self.messages += 1
                        self.api.on_message(self, payload)
                elif opcode == 0x9:
                    self.pings += 1
                    if self.answer_pings and not self.closing:
                        self.writer.write(frame(0xA, data))
                elif opcode == 0x8:
                    code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                    if not self.closing:
                        self.closing = True
                        self.writer.write(frame(0x8, data[:2]))
                    self._end(f"peer close {code}")
                    self.writer.close()
                    return
        except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
            kind = "eof" if isinstance(e, asyncio.IncompleteReadError) else type(e).__name__
            self._end(kind)
            self.writer.transport.abort()
        except asyncio.CancelledError:
            self._end("cancelled")
            self.writer.transport.abort()
            raise


class ChaosAPI:
    def __init__(self, token, on_message, on_connect, on_end, current_run):
        self.token = token
        self.on_message = on_message
        self.on_connect = on_connect
        self.on_end_cb = on_end
        self.current_run = current_run
        self.port = 0
        self.server = None
        self.conns = []  # every connection ever accepted, in order
        self.refuse_until = 0.0
        self.refused = 0
        self.tasks = set()

    @property
    def conn(self):
        c = self.conns[-1] if self.conns else None
        return c if c is not None and c.open and not c.closing else None

    async def start(self):
        self.server = await asyncio.start_server(self._accept, "127.0.0.1", self.port,
                                                 reuse_address=True, limit=1 << 16)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        """Stops listening and resets every open connection."""
        if self.server is not None:
            self.server.close()
            self.server = None
        for c in self.conns:
            if c.open:
                c.reset()

    def on_end(self, conn):
        self.on_end_cb(conn)

    async def _accept(self, reader, writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            await self._handshake_and_serve(reader, writer)
        finally:
            self.tasks.discard(task)

    async def _handshake_and_serve(self, reader, writer):
        try:
            req = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError):
            writer.transport.abort()
            return
        lines = req.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        path = parts[1] if len(parts) > 1 else ""
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        status = None
        if not path.startswith("/agent/connect?token="):
            status = "404 Not Found"
        elif path[len("/agent/connect?token="):] != self.token:
            status = "403 Forbidden"
        elif time.time() < self.refuse_until:
            status = "503 Service Unavailable"
            self.refused += 1
        if status is not None or "sec-websocket-key" not in headers:
            writer.write(f"HTTP/1.1 {status or '400 Bad Request'}\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n".encode())
            try:
                await writer.drain()
            except OSError:
                pass
            writer.close()
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID).digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        conn = Conn(self, len(self.conns) + 1, reader, writer)
        self.conns.append(conn)
        self.on_connect(conn)
        await conn.serve()
