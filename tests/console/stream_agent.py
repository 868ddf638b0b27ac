#!/usr/bin/python3
"""An agent CLI stand-in that streams like the real one, for the console tests.

Reads command lines on stdin (`stream_agent.py --mode rpc`, other arguments
ignored). A prompt whose message is
  __stream N [RATE]
                 answers with N message_update lines, each repeating the whole
                 answer so far (about 6 characters a token, the message twice
                 per line as the real agent sends it: as the message and as the
                 partial of the update), between message_start and message_end,
                 turn_end and agent_end; RATE paces the updates at RATE
                 lines per second, as a model streams tokens (default: as fast
                 as the pipe takes them);
  __tool         runs a pretend tool: tool_execution_start, one
                 tool_execution_update, tool_execution_end with a text result;
  __slow_tool    starts a tool that runs until an abort or abort_bash comes,
                 which ends it in error (isError, "Command aborted") and ends
                 the turn;
  __agent_error TEXT
                 prints {"type":"agent_error","message":TEXT};
anything else is echoed as one message_update between agent_start and
agent_end. Other commands get {"type":"response","command":...,"success":true}.
"""

import json
import sys
import time

WORDS = ("the daemon keeps one agent running and bridges its lines to the API "
         "while a person reads the answer grow in the console ").split()


def out(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")


def assistant(text, stop=None):
    msg = {"role": "assistant", "content": [{"type": "text", "text": text}],
           "api": "stand-in", "model": "stream-agent"}
    if stop:
        msg["stopReason"] = stop
    return msg


def stream(n, rate):
    start = time.monotonic()
    out({"type": "agent_start"})
    out({"type": "turn_start"})
    out({"type": "message_start", "message": assistant("")})
    text = ""
    for i in range(n):
        delta = ("" if i == 0 else " ") + WORDS[i % len(WORDS)] + (f" {i + 1}." if (i + 1) % 100 == 0 else "")
        text += delta
        out({"type": "message_update",
             "assistantMessageEvent": {"type": "text_delta", "contentIndex": 0, "delta": delta,
                                       "partial": assistant(text)},
             "message": assistant(text)})
        if rate > 0:
            wait = start + (i + 1) / rate - time.monotonic()
            if wait > 0:
                sys.stdout.flush()
                time.sleep(wait)
    out({"type": "message_end", "message": assistant(text, "stop")})
    out({"type": "turn_end", "message": assistant(text, "stop"), "toolResults": []})
    out({"type": "agent_end", "messages": [assistant(text, "stop")]})


def tool():
    call = {"toolCallId": "call-1", "toolName": "bash", "args": {"command": "ls -la /srv/project"}}
    out({"type": "agent_start"})
    out(dict(call, type="tool_execution_start"))
    out(dict(call, type="tool_execution_update",
             partialResult={"content": [{"type": "text", "text": "total 8\n"}]}))
    out(dict(call, type="tool_execution_end", isError=False,
             result={"content": [{"type": "text", "text": "total 8\ndrwxr-xr-x 2 dev dev 4096 README.md\n"}]}))
    out({"type": "agent_end", "messages": []})


def slow_tool():
    """A tool that runs until the abort; its end is then an error, as the
    agent reports a tool it killed."""
    call = {"toolCallId": "call-slow", "toolName": "bash", "args": {"command": "sleep 600"}}
    out({"type": "agent_start"})
    out(dict(call, type="tool_execution_start"))
    return call


def main():
    pending = None  # the slow tool waiting for its abort
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            out({"type": "response", "command": "unknown", "success": False})
            sys.stdout.flush()
            continue
        kind = cmd.get("type") if isinstance(cmd, dict) else None
        if kind == "prompt":
            message = cmd.get("message", "")
            if message.startswith("__stream "):
                words = message.split()
                stream(int(words[1]), float(words[2]) if len(words) > 2 else 0)
            elif message == "__tool":
                tool()
            elif message == "__slow_tool":
                pending = slow_tool()
            elif message.startswith("__agent_error "):
                out({"type": "agent_error", "message": message[len("__agent_error "):]})
            else:
                out({"type": "agent_start"})
                out({"type": "message_update", "message": message})
                out({"type": "agent_end"})
        else:
            if kind in ("abort", "abort_bash") and pending is not None:
                out(dict(pending, type="tool_execution_end", isError=True,
                         result={"content": [{"type": "text", "text": "Command aborted"}]}))
                pending = None
                out({"type": "agent_end", "messages": []})
            out({"type": "response", "command": kind or "unknown", "success": True})
        sys.stdout.flush()


if __name__ == "__main__":
    main()
