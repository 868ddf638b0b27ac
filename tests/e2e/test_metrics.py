"""The metrics file as a monitoring agent reads it.

The daemon runs with metrics_file set against the loopback API; the test
makes it drop lines (the API down at start, lines longer than
max_line_bytes), restart the agent (for a prompt and for new_session), and forward prompts both ways, stops it,
and reads the file with prometheus_client's own parser. Each count is held
against what the API stand-in received and what the log says happened.
"""
import json
import os
import signal
import socket
import stat
import subprocess
import time

from prometheus_client.parser import text_string_to_metric_families

from conftest import TOKEN
from harness import TIMEOUT, ApiServer, wait_until

EARLY_LINES = 5  # printed by the agent before the API is up
LONG_LINES = 3  # longer than max_line_bytes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prompt(content):
    return json.dumps({"type": "prompt", "content": content})


def read_metrics(path):
    """{(sample name, frozenset of labels): value} and {family: type}."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(path.read_text()):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples, types


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


def try_read(path):
    try:
        return read_metrics(path)[0]
    except FileNotFoundError:
        return None


def version():
    out = subprocess.run([os.environ["CORVANE_AGENT"], "-version"], capture_output=True, text=True, check=True)
    return out.stdout.split()[1]


def test_counts_match_what_happened(make_daemon, tmp_path):
    script = tmp_path / "early.txt"
    script.write_text("".join(f"early {i}\n" for i in range(EARLY_LINES)))
    metrics_dir = tmp_path / "textfile"
    metrics_dir.mkdir()
    path = metrics_dir / "corvane-agent.prom"
    port = free_port()
    api = ApiServer(TOKEN, port=port)

    d = make_daemon(f"ws://127.0.0.1:{port}", env={"FAKE_PI_SCRIPT": str(script)},
                    config={"metrics_file": str(path), "metrics_interval": 1, "max_line_bytes": 65536})
    try:
        # The API is down: the agent's first lines are dropped (its
        # agent_started event waits for the connection), and the file written
        # every second says so before the API comes up.
        wait_until(lambda: (lambda m: m and value(m, "corvane_agent_dropped_lines_total", cause="not_connected")
                            == EARLY_LINES)(try_read(path)), what="the early drops in the metrics file")
        d.wait_log("Connection failed")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
        assert [p for p in os.listdir(metrics_dir)] == ["corvane-agent.prom"], "a temporary file is left"

        up_from = time.monotonic()
        api.start()
        api.wait_connected()
        d.wait_log("Connected to API")
        sent = []

        def send(content):
            sent.append(prompt(content).encode())
            api.send(sent[-1].decode())

        send("hello")
        got = api.recv_until(lambda m: m == b'{"type":"agent_end"}')
        send(f"__emit {LONG_LINES} 70000 plain")
        got += api.recv_until(lambda m: m == b'{"type":"emit_done"}')

        # An agent that ends by itself, started again by the next prompt.
        mark = d.mark()
        send("__exit 3")
        d.wait_log("Process exited with error", start=mark)
        send("again")
        got += api.recv_until(lambda m: m == b'{"type":"message_update","message":"again"}')
        got += api.recv_until(lambda m: m == b'{"type":"agent_end"}')

        # Ended by itself again; a new_session request starts it.
        mark = d.mark()
        send("__exit 0")
        d.wait_log("Process exited normally", start=mark)
        sent.append(b'{"type":"new_session"}')
        api.send(sent[-1].decode())
        d.wait_log("Started pi CLI process", start=mark)
        # Its start-up script, this time while connected.
        got += api.recv_until(lambda m: b"early %d" % (EARLY_LINES - 1) in m)

        wait_until(lambda: (lambda m: m and value(m, "corvane_agent_api_connected") == 1)(try_read(path)),
                   what="connected in the metrics file")

        d.signal(signal.SIGTERM)
        assert d.wait_exit() == 0
        up_to = time.monotonic()
        got += api.drain()
    finally:
        api.stop()

    samples, types = read_metrics(path)
    v = lambda name, **labels: value(samples, name, **labels)  # noqa: E731

    notices = [m for m in got if json.loads(m).get("type") == "agent_error"
               and json.loads(m)["message"].startswith("dropped ")]
    assert [json.loads(m)["message"] for m in notices] == [
        f"dropped {EARLY_LINES} agent output lines: not connected",
        f"dropped {LONG_LINES} agent output lines: line too long",
    ]
    assert v("corvane_agent_api_sent_messages_total") == len(got)
    assert v("corvane_agent_api_sent_bytes_total") == sum(len(m) for m in got)
    assert v("corvane_agent_api_received_messages_total") == len(sent)
    assert v("corvane_agent_api_received_bytes_total") == sum(len(m) for m in sent)
    for cause, n in [("not_connected", EARLY_LINES), ("too_long", LONG_LINES), ("buffer_full", 0),
                     ("too_old", 0), ("other", 0)]:
        assert v("corvane_agent_dropped_lines_total", cause=cause) == n, cause
    assert v("corvane_agent_gap_notices_total") == len(notices)

    dial_failures = [line for line in d.find("Connection failed") if line["error"].startswith("dial failed")]
    assert dial_failures
    assert v("corvane_agent_api_dials_total", outcome="failed") == len(dial_failures)
    assert v("corvane_agent_api_dials_total", outcome="connected") == 1
    assert v("corvane_agent_api_connected") == 0
    assert 0 < v("corvane_agent_api_connected_seconds_total") <= up_to - up_from

    for cause, n in [("start", 1), ("prompt", 1), ("new_session", 1), ("restart", 0)]:
        assert v("corvane_agent_pi_starts_total", cause=cause) == n, cause
    assert v("corvane_agent_pi_exits_total", stopped="false") == 2  # __exit 3, __exit 0
    assert v("corvane_agent_pi_exits_total", stopped="true") == 1  # the stop
    assert v("corvane_agent_pi_recent_restarts") == 2
    assert v("corvane_agent_send_queue_bytes") == 0
    assert v("corvane_agent_build_info", version=version()) == 1

    assert types["corvane_agent_api_sent_messages"] == "counter"
    assert types["corvane_agent_dropped_lines"] == "counter"
    assert types["corvane_agent_api_connected"] == "gauge"
    assert types["corvane_agent_pi_recent_restarts"] == "gauge"
    assert os.listdir(metrics_dir) == ["corvane-agent.prom"]


def test_unwritable_file_is_logged_once_and_changes_nothing(api, make_daemon, tmp_path):
    path = tmp_path / "no-such-dir" / "m.prom"
    d = make_daemon(api.url, config={"metrics_file": str(path), "metrics_interval": 1})
    api.wait_connected()
    d.wait_log("Connected to API")
    warned = d.wait_log("Failed to write metrics file")
    assert warned["path"] == str(path)
    assert "no such file or directory" in warned["error"]

    # Writes keep failing every second; the daemon goes on working.
    time.sleep(2.5)
    api.send(prompt("still here"))
    api.recv_until(lambda m: m == b'{"type":"message_update","message":"still here"}')
    d.signal(signal.SIGTERM)
    assert d.wait_exit(TIMEOUT) == 0
    assert len(d.find("Failed to write metrics file")) == 1
    assert d.msgs()[-1] == "Agent wrapper stopped"
