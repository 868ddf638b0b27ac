#!/usr/bin/python3
"""An agent CLI stand-in that numbers what it prints, for delivery tests.

Reads command lines on stdin until EOF. A prompt's message picks the output:
  answer N           a streamed answer: agent_start, N message_update lines
                     that each repeat the whole answer so far (growing by
                     about 16 bytes a line), message_end, turn_end, agent_end
  burst N SIZE       N typed lines of about SIZE bytes, {"type":"burst","seq":i,...}
  big SIZE           one typed line of SIZE bytes between two small ones
  await PATH N MS    {"type":"awaiting"}, then once the file PATH exists, N typed
                     lines {"type":"tick","seq":i}
                     MS milliseconds apart (the test times them by the file)
Every line is written as fast as the pipe takes it. Other input is ignored.
"""
import json
import os
import sys
import time

out = sys.stdout.buffer


def line(obj):
    out.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def answer(n):
    line({"type": "agent_start"})
    text = ""
    for i in range(n):
        text += f" token{i:06d}    "  # 16 bytes a token
        line({"type": "message_update", "seq": i,
              "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}})
    line({"type": "message_end", "seq": n})
    line({"type": "turn_end", "seq": n + 1})
    line({"type": "agent_end", "seq": n + 2})


def burst(n, size):
    for i in range(n):
        head = {"type": "burst", "seq": i, "pad": ""}
        pad = max(0, size - len(json.dumps(head, separators=(",", ":"))))
        head["pad"] = "p" * pad
        line(head)
    line({"type": "burst_done", "seq": n})


def big(size):
    line({"type": "before"})
    head = '{"type":"tool_execution_end","result":"'
    out.write(head.encode() + b"r" * (size - len(head) - 2) + b'"}\n')
    line({"type": "after"})


def await_file(path, n, ms):
    line({"type": "awaiting"})
    out.flush()
    while not os.path.exists(path):
        time.sleep(0.005)
    for i in range(n):
        line({"type": "tick", "seq": i})
        out.flush()
        time.sleep(ms / 1000)


for raw in sys.stdin.buffer:
    try:
        cmd = json.loads(raw)
    except ValueError:
        continue
    if cmd.get("type") != "prompt":
        continue
    words = cmd.get("message", "").split()
    if words[:1] == ["answer"]:
        answer(int(words[1]))
    elif words[:1] == ["burst"]:
        burst(int(words[1]), int(words[2]))
    elif words[:1] == ["big"]:
        big(int(words[1]))
    elif words[:1] == ["await"]:
        await_file(words[1], int(words[2]), int(words[3]))
    out.flush()
