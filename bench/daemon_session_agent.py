#!/usr/bin/python3
"""A stand-in agent CLI for the realistic-session benchmark.

Like the real agent CLI in RPC mode, every line it prints is a JSON object
with a "type"; while an answer streams, each "message_update" line repeats the
whole answer so far, so lines grow from under 1 KB to about 33 KB. Every
BIG-th line is a "tool_execution_end" of about 300 KB.

On each input line {"type":"prompt","message":"session COUNT RATE BIG"} it
prints COUNT update lines (RATE lines per second, 0 = as fast as it can), then
{"type":"session_done"}.

{"type":"prompt","message":"answer COUNT SEED"} streams one long answer the
way the real agent CLI does: COUNT "message_update" lines, each adding a delta
of one to four tokens (words of 4 to 8 characters, drawn from a vocabulary of
a few thousand made-up words by a generator seeded with SEED, Zipf-like, so
that the text is not one phrase repeated) and repeating the whole text so
far; 2 073 lines reach about 32 KB. Then {"type":"session_done"}.

Other input lines are ignored. Ends at EOF.
"""

import json
import random
import sys
import time

MIN_LEN, MAX_LEN, BIG_LEN = 700, 33_000, 300_000
WORDS = ("the quick brown fox jumps over the lazy dog while streaming tokens arrive one by one "
         "and the answer grows ")


def answer(n):
    return (WORDS * (n // len(WORDS) + 1))[:n]


def session(count, rate, big, out):
    full = answer(MAX_LEN)
    # Pre-encode every line so that the pacing measures the daemon, not us.
    head = '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"},' \
           '"message":{"role":"assistant","content":[{"type":"text","text":"'
    tail = '"}]}}\n'
    big_line = ('{"type":"tool_execution_end","toolCallId":"t1","result":{"content":[{"type":"text",'
                '"text":"' + answer(BIG_LEN) + '"}]}}\n').encode()
    lines = []
    for i in range(count):
        if big and i % big == big - 1:
            lines.append(big_line)
            continue
        n = MIN_LEN + (MAX_LEN - MIN_LEN - len(head) - len(tail)) * i // max(1, count - 1)
        lines.append((head + full[:n] + tail).encode())
    t0 = time.monotonic()
    for i, line in enumerate(lines):
        if rate:
            delay = t0 + i / rate - time.monotonic()
            if delay > 0:
                out.flush()
                time.sleep(delay)
        out.write(line)
    out.write(b'{"type":"session_done"}\n')
    out.flush()


def vocabulary(rng, n=3000):
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1]
    return ["".join(rng.choices(letters, weights, k=rng.randint(3, 7))) for _ in range(n)]


def answer_stream(count, seed, out):
    rng = random.Random(seed)
    words = vocabulary(rng)
    ranks = [1 / (i + 1) for i in range(len(words))]
    text = ""
    lines = []
    for _ in range(count):
        delta = ""
        for _ in range(rng.randint(1, 4)):
            w = rng.choices(words, ranks)[0]
            delta += w + (". " if rng.random() < 0.08 else " ")  # a token of 4 to 8 characters
        text += delta
        lines.append((json.dumps({
            "type": "message_update",
            "assistantMessageEvent": {"type": "text_delta", "contentIndex": 0, "delta": delta},
            "message": {"role": "assistant", "content": [{"type": "text", "text": text}],
                        "api": "anthropic-messages", "provider": "anthropic", "model": "claude-sonnet-4-5",
                        "usage": {"input": 3, "output": len(text) // 4, "cacheRead": 0, "cacheWrite": 0},
                        "stopReason": "stop", "timestamp": 1767312000000},
        }, separators=(",", ":")) + "\n").encode())
    for line in lines:
        out.write(line)
    out.write(b'{"type":"session_done"}\n')
    out.flush()


def main():
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        try:
            cmd = json.loads(raw)
        except ValueError:
            continue
        words = str(cmd.get("message", "")).split()
        if cmd.get("type") == "prompt" and len(words) == 4 and words[0] == "session":
            session(int(words[1]), float(words[2]), int(words[3]), out)
        elif cmd.get("type") == "prompt" and len(words) == 3 and words[0] == "answer":
            answer_stream(int(words[1]), int(words[2]), out)


if __name__ == "__main__":
    main()
