#!/usr/bin/python3
"""Agent CLI stand-in for the memory runs of bench/daemon_bench.py.

On a prompt "control N SIZE" prints N lines of SIZE control characters
(0x01: each becomes six bytes in the daemon's "output" event), as fast as
the pipe takes them, then {"type":"control_done"}. Every other line of
input is read and dropped, however long it is.
"""
import json
import sys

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
