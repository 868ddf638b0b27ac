"""docs/asyncapi.yaml against the AsyncAPI parser and against the daemon.

The document is parsed by @asyncapi/parser (no diagnostic of error
severity). Then one daemon, with fake-pi as its agent, is taken through a
run in which every message of the document occurs: each inbound example is
sent and must reach the agent as the line the document gives; each outbound
example that comes from an agent line is printed by the agent and must reach
the API as the document's payload; the lifecycle events and the errors are
brought about (a gap while the API is down, an exit, a kill -9, an abort with
no agent). Every message the API receives must fit one of the document's
outbound schemas, and each of those schemas must have been met.
"""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys

import jsonschema
import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ApiServer, Daemon, wait_until  # noqa: E402

TOKEN = "d0cs-T0KEN-protocol"
DOC = os.path.join(ROOT, "docs", "asyncapi.yaml")


@pytest.fixture(scope="module")
def parsed():
    fetch = subprocess.run([os.path.join(ROOT, "scripts", "fetch-asyncapi-parser")],
                           capture_output=True, text=True)
    if fetch.returncode == 2:
        pytest.skip(f"AsyncAPI parser not available: {fetch.stderr.strip()}")
    assert fetch.returncode == 0, fetch.stderr
    modules = fetch.stdout.strip()
    run = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "parse_asyncapi.js"), modules, DOC],
                         capture_output=True, text=True, timeout=120)
    assert run.stdout, run.stderr
    return run.returncode, json.loads(run.stdout)


def messages(parsed, action):
    return [m for m in parsed[1]["messages"] if m["action"] == action]


def test_the_document_is_valid_asyncapi_3(parsed):
    code, doc = parsed
    errors = [d for d in doc["diagnostics"] if d["severity"] == 0]
    assert code == 0 and not errors, errors
    assert doc["version"].startswith("3.0")
    for m in doc["messages"]:
        assert m["examples"], f"{m['message']} has no example"
        for ex in m["examples"]:
            jsonschema.validate(ex["payload"], m["schema"])
        # Every line the document gives belongs to an example of the message.
        names = {ex["name"] for ex in m["examples"]}
        assert set(m["agentLines"]) <= names, m["message"]
    for m in messages(parsed, "receive"):
        assert set(m["agentLines"]) == {ex["name"] for ex in m["examples"]}, m["message"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_every_example_passes_through_the_daemon(parsed, tmp_path):
    inbound = messages(parsed, "receive")
    outbound = messages(parsed, "send")
    # The agent lines of the outbound examples, printed by fake-pi at each start.
    printed = [(m, ex, m["agentLines"][ex["name"]]) for m in outbound for ex in m["examples"]
               if ex["name"] in m["agentLines"]]
    assert printed
    script = tmp_path / "script"
    script.write_text("".join(line + "\n" for _, _, line in printed))

    port = free_port()
    api = ApiServer(TOKEN, port=port)
    daemon = Daemon(tmp_path, f"ws://127.0.0.1:{port}", TOKEN, env={"FAKE_PI_SCRIPT": str(script)})
    received = []

    def take(pred, what):
        while True:
            try:
                msg = json.loads(api.recv())
            except queue.Empty:
                raise AssertionError(f"no {what}; the API got {received}") from None
            received.append(msg)
            if pred(msg):
                return msg

    def event(name):
        return lambda m: m.get("type") == "agent_event" and m.get("event") == name

    try:
        # The agent prints its lines before the API listens: they are dropped,
        # and the API hears of the gap once it is connected.
        daemon.start()
        daemon.wait_log("Connection failed")
        api.start()
        api.wait_connected()
        gap = take(lambda m: m.get("type") == "agent_error", "the gap notice")
        assert re.fullmatch(r"dropped \d+ agent output lines: not connected", gap["message"]), gap

        # Each inbound example reaches the agent as the document says.
        sent = 0
        for m in inbound:
            for ex in m["examples"]:
                api.send(json.dumps(ex["payload"], separators=(",", ":")))
                sent += 1
                got = daemon.wait_pi_input(sent)
                assert got[sent - 1].decode() == m["agentLines"][ex["name"]], (m["message"], ex["name"])

        # An exit, then an abort with no agent to take it.
        api.send(json.dumps({"type": "prompt", "content": "__exit 0"}))
        exited = take(event("agent_exited"), "agent_exited")
        assert exited["data"]["status"] == "exit status 0" and exited["data"]["stopped"] is False
        api.send(json.dumps({"type": "abort"}))
        take(lambda m: m.get("type") == "agent_error" and m.get("message") == "process not running",
             "the abort's error")

        # A prompt starts the agent again; connected now, its lines arrive as
        # the document's payloads, in order, before the prompt's answer.
        api.send(json.dumps({"type": "prompt", "content": "again"}))
        started = take(event("agent_started"), "agent_started")
        assert started["data"]["cause"] == "prompt"
        for m, ex, _ in printed:
            got = take(lambda _msg: True, ex["name"])
            assert got == ex["payload"], (m["message"], ex["name"], got)
        take(lambda msg: msg.get("type") == "agent_end", "the prompt's answer")

        # kill -9 of the agent.
        pid = wait_until(daemon.pi_pid_value, what="the agent's pid")
        assert pid == started["data"]["pid"]
        os.kill(pid, signal.SIGKILL)
        killed = take(event("agent_exited"), "agent_exited after kill -9")
        assert killed["data"]["status"] == "signal: killed" and killed["data"]["pid"] == pid

        daemon.signal(signal.SIGTERM)
        assert daemon.wait_exit() == 0
    finally:
        daemon.kill()
        api.stop()
    daemon.check_hygiene()

    # Every message the API got fits one outbound schema; every outbound
    # message of the document was met.
    met = set()
    for msg in received:
        fits = [m["message"] for m in outbound if jsonschema.Draft7Validator(m["schema"]).is_valid(msg)]
        assert fits, f"no schema of the document fits {msg}"
        met.update(fits)
    assert met == {m["message"] for m in outbound}, met
