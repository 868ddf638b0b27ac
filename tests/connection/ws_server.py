"""A conforming WebSocket server on Python's websockets for the client tests.

Prints "PORT <n>" once listening, then one line per event on stdout:
  CONNECT <path with query>
  HEADERS <Name1,Name2,...>       (request header names, in order)
  RECV <len> <text>               (text shown for messages up to 200 bytes)
  DISCONNECT <close code or none>

Options:
  --tls CERT KEY         serve wss with this certificate chain and key
  --ping-interval S      send a ping every S seconds (default: never)
  --close CODE [REASON]  close each connection at once with CODE
  --send-size N          send one text message of N bytes, then a binary one
  --send TEXT            send TEXT after the upgrade (repeatable)
  --echo                 send every received message back
  --host HOST            listen on HOST (default 127.0.0.1)
  --deflate MODE         accept permessage-deflate: "full" (the client's
                         offer as it is), "narrow" (4 KiB windows each way)
                         or "no-takeover" (no context takeover either way);
                         without it the server declines the extension
  --bomb N               once compression is agreed, send one compressed text
                         message that inflates to N bytes (written raw:
                         the library would build it whole)
  --count-wire           after each RECV, print "WIRE <bytes>": the bytes
                         received on the connection's socket so far

With --deflate each connection also prints
  EXTENSIONS <Sec-WebSocket-Extensions of the request>|<of the response>
"""

import argparse
import asyncio
import ssl
import sys
import zlib

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--ping-interval", type=float)
    ap.add_argument("--close", nargs="+")
    ap.add_argument("--send-size", type=int)
    ap.add_argument("--send", action="append", default=[])
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--deflate", choices=["full", "narrow", "no-takeover"])
    ap.add_argument("--bomb", type=int)
    ap.add_argument("--count-wire", action="store_true")
    args = ap.parse_args()

    factories = {
        "full": lambda: ServerPerMessageDeflateFactory(),
        "narrow": lambda: ServerPerMessageDeflateFactory(server_max_window_bits=12, client_max_window_bits=12),
        "no-takeover": lambda: ServerPerMessageDeflateFactory(server_no_context_takeover=True,
                                                              client_no_context_takeover=True),
    }
    extensions = [factories[args.deflate]()] if args.deflate else None

    class Counting(websockets.WebSocketServerProtocol):
        wire = 0

        def data_received(self, data):
            self.wire += len(data)
            super().data_received(data)

    def bomb_frame(n):
        # Raw deflate of n bytes of "a", cut after a sync flush as the
        # extension wants it; one text frame with RSV1 set.
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        chunk = b"a" * (1 << 20)
        parts = [z.compress(chunk) for _ in range(n >> 20)]
        parts.append(z.compress(b"a" * (n & ((1 << 20) - 1))))
        parts.append(z.flush(zlib.Z_SYNC_FLUSH))
        payload = b"".join(parts)[:-4]
        head = bytes([0xC1, 127]) + len(payload).to_bytes(8, "big")
        return head + payload

    async def handler(ws, path):
        emit("CONNECT " + path)
        emit("HEADERS " + ",".join(k for k, _ in ws.request_headers.raw_items()))
        if args.deflate:
            emit("EXTENSIONS " + ws.request_headers.get("Sec-WebSocket-Extensions", "") + "|" +
                 ws.response_headers.get("Sec-WebSocket-Extensions", ""))
        try:
            if args.bomb is not None and ws.extensions:
                ws.transport.write(bomb_frame(args.bomb))
                emit("BOMB SENT")
            if args.close:
                code = int(args.close[0])
                reason = args.close[1] if len(args.close) > 1 else ""
                await ws.close(code, reason)
                return
            for text in args.send:
                await ws.send(text)
            if args.send_size is not None:
                await ws.send("x" * args.send_size)
                await ws.send(b"\x00\x01binary")
            async for msg in ws:
                data = msg.encode() if isinstance(msg, str) else msg
                shown = msg if isinstance(msg, str) and len(data) <= 200 else ""
                emit(f"RECV {len(data)} {shown}")
                if args.count_wire:
                    emit(f"WIRE {ws.wire}")
                if args.echo:
                    await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            emit(f"DISCONNECT {ws.close_code}")

    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
    async with websockets.serve(
        handler,
        args.host,
        0,
        ssl=ctx,
        ping_interval=args.ping_interval,
        ping_timeout=None,
        max_size=None,
        compression=None,
        extensions=extensions,
        create_protocol=Counting,
    ) as server:
        port = server.sockets[0].getsockname()[1]
        emit(f"PORT {port}")
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
