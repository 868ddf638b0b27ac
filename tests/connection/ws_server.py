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
"""

import argparse
import asyncio
import ssl
import sys

import websockets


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
    args = ap.parse_args()

    async def handler(ws, path):
        emit("CONNECT " + path)
        emit("HEADERS " + ",".join(k for k, _ in ws.request_headers.raw_items()))
        try:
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
    ) as server:
        port = server.sockets[0].getsockname()[1]
        emit(f"PORT {port}")
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
