#!/usr/bin/python3
"""Agent CLI stand-in for the memory runs of bench/daemon_bench.py.

On a prompt "control N SIZE" prints N lines of SIZE control characters
(0x01: each becomes six bytes in the daemon's "output" event), as fast as
the pipe takes them, then {"type":"control_done"}. "fill N SIZE HEX" prints
N lines of SIZE bytes 0xHEX on stdout and, at the same time, N more on
stderr (both of the daemon's readers at once). Every other line of input is
read and dropped, however long it is.
"""
import json
import sys
import threading

out = sys.stdout.buffer
for raw in sys.stdin.buffer:
    if len(raw) > 4096:
        continue
    try:
        cmd = json.loads(raw)
    except ValueError:
        continue
    words = str(cmd.get("message", "")).split()
    if cmd.get("type") == "prompt" and words[:1] == ["control"]:
        line = b"\x01" * int(words[2]) + b"\n"
        for _ in range(int(words[1])):
            out.write(line)
        out.write(b'{"type":"control_done"}\n')
        out.flush()
    elif cmd.get("type") == "prompt" and words[:1] == ["fill"]:
        line = bytes([int(words[3], 16)]) * int(words[2]) + b"\n"

        def fill(stream):
            for _ in range(int(words[1])):
                stream.write(line)
            stream.flush()

        side = None
        if words[4:5] != ["out"]:  # "fill N SIZE HEX out": stdout only
            side = threading.Thread(target=fill, args=(sys.stderr.buffer,))
            side.start()
        fill(out)
        if side:
            side.join()
        out.write(b'{"type":"fill_done"}\n')
        out.flush()
