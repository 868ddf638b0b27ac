#!/usr/bin/python3
"""A scripted OpenAI-compatible chat model on loopback, for running the real
agent CLI without a real model.

Serves POST /v1/chat/completions (streamed as server-sent events, as the agent
CLI asks) and GET /v1/models. What it answers depends on the text of the last
user message:

  __slow N SECONDS   streams an answer of N numbered words ("w1 w2 ... wN"),
                     one chunk a word, SECONDS apart (so an abort can land
                     mid-stream);
  __bash COMMAND     asks for the bash tool with that command; once the tool's
                     result comes back (the last message is a tool message) it
                     answers "tool finished";
  anything else      "reply N: <the message>" in a few chunks, N counting the
                     user messages of the conversation so far.

Every request body is recorded, in order (Model.requests; with --record FILE
also one JSON line each in FILE), so a test can check which earlier turns of
the conversation reached the model. A client that goes away mid-stream (an
abort) only ends that stream.

Threads: one per request (ThreadingHTTPServer); Model.requests is guarded by
its lock. As a program (for scripts/demo --real-pi and by hand):
  mock_model.py [--port N] [--record FILE] [--agent-dir DIR]
prints {"port": N} on stdout once it listens; with --agent-dir it first
writes the agent CLI's configuration for itself into DIR.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL_ID = "mock-model"


def expected_slow_answer(n):
    """The whole text an `__slow N …` prompt is answered with."""
    return " ".join(f"w{i}" for i in range(1, n + 1))


def message_text(msg):
    """The text of a chat message whose content is a string or a list of parts."""
    content = msg.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


def conversation_texts(body):
    """(role, text) of each user and assistant message of a request body."""
    return [(m.get("role"), message_text(m)) for m in body.get("messages", [])
            if m.get("role") in ("user", "assistant")]


class Model:
    """The model server; start() binds 127.0.0.1 and serves on a thread."""

    def __init__(self, port=0, record=None):
        self._lock = threading.Lock()
        self._requests = []  # guarded by _lock
        self._record = record
        self._httpd = ThreadingHTTPServer(("127.0.0.1", port), self._handler_class())
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/v1"

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread:
            self._thread.join(5)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def _note(self, body):
        with self._lock:
            self._requests.append(body)
            if self._record:
                with open(self._record, "a") as f:
                    f.write(json.dumps(body) + "\n")

    def _handler_class(self):
        model = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_args):
                pass

            def do_GET(self):
                if self.path.rstrip("/").endswith("/models"):
                    self._json(200, {"object": "list", "data": [{"id": MODEL_ID, "object": "model"}]})
                else:
                    self._json(404, {"error": {"message": "not found"}})

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                if not self.path.rstrip("/").endswith("/chat/completions"):
                    self._json(404, {"error": {"message": "not found"}})
                    return
                try:
                    body = json.loads(raw)
                except ValueError:
                    self._json(400, {"error": {"message": "bad JSON"}})
                    return
                model._note(body)
                try:
                    self._answer(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away mid-stream: an abort

            def _json(self, status, obj):
                data = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _answer(self, body):
                msgs = body.get("messages", [])
                last = msgs[-1] if msgs else {}
                users = [m for m in msgs if m.get("role") == "user"]
                text = message_text(users[-1]).strip() if users else ""
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if last.get("role") == "tool":
                    self._text(["tool ", "finished"], 0)
                elif text.startswith("__slow"):
                    parts = text.split()
                    n = int(parts[1]) if len(parts) > 1 else 50
                    pause = float(parts[2]) if len(parts) > 2 else 0.05
                    words = expected_slow_answer(n).split(" ")
                    self._text([w if i == 0 else " " + w for i, w in enumerate(words)], pause)
                elif text.startswith("__bash "):
                    self._tool_call("bash", {"command": text[len("__bash "):]})
                else:
                    reply = f"reply {len(users)}: {text}"
                    self._text([reply[i:i + 8] for i in range(0, len(reply), 8)], 0)

            def _chunk(self, delta, finish=None):
                event = {"id": "chatcmpl-mock", "object": "chat.completion.chunk",
                         "created": int(time.time()), "model": MODEL_ID,
                         "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
                self._send(event)

            def _send(self, obj):
                self.wfile.write(b"data: " + json.dumps(obj).encode() + b"\n\n")
                self.wfile.flush()

            def _end(self, finish):
                self._chunk({}, finish)
                self._send({"id": "chatcmpl-mock", "object": "chat.completion.chunk",
                            "created": int(time.time()), "model": MODEL_ID, "choices": [],
                            "usage": {"prompt_tokens": 10, "completion_tokens": 10,
                                      "total_tokens": 20}})
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()

            def _text(self, pieces, pause):
                self._chunk({"role": "assistant", "content": ""})
                for piece in pieces:
                    if pause:
                        time.sleep(pause)
                    self._chunk({"content": piece})
                self._end("stop")

            def _tool_call(self, name, args):
                self._chunk({"role": "assistant", "content": None,
                             "tool_calls": [{"index": 0, "id": "call_mock_1", "type": "function",
                                             "function": {"name": name, "arguments": ""}}]})
                self._chunk({"tool_calls": [{"index": 0,
                                             "function": {"arguments": json.dumps(args)}}]})
                self._end("tool_calls")

        return Handler


def write_agent_config(agent_dir, base_url):
    """models.json and settings.json that make the agent CLI use this model by
    default, with a literal key (nothing read from the environment)."""
    os.makedirs(agent_dir, exist_ok=True)
    with open(os.path.join(agent_dir, "models.json"), "w") as f:
        json.dump({"providers": {"mock": {
            "baseUrl": base_url, "api": "openai-completions", "apiKey": "mock-key",
            "compat": {"supportsDeveloperRole": False, "supportsReasoningEffort": False},
            "models": [{"id": MODEL_ID, "name": "Mock model", "reasoning": False,
                        "contextWindow": 128000, "maxTokens": 4096}]}}}, f, indent=1)
    with open(os.path.join(agent_dir, "settings.json"), "w") as f:
        json.dump({"defaultProvider": "mock", "defaultModel": MODEL_ID}, f, indent=1)


def main():
    ap = argparse.ArgumentParser(description="Scripted OpenAI-compatible chat model on loopback.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--record", metavar="FILE", help="append each request body as a JSON line")
    ap.add_argument("--agent-dir", metavar="DIR",
                    help="write the agent CLI's models.json and settings.json for this model into DIR")
    opts = ap.parse_args()
    model = Model(opts.port, opts.record)
    if opts.agent_dir:
        write_agent_config(opts.agent_dir, model.base_url)
    print(json.dumps({"port": model.port}), flush=True)
    try:
        model._httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
