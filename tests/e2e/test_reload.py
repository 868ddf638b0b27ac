"""SIGHUP reloads the configuration file; the other signals whose default
action would end the daemon are taken too (SIGQUIT stops it, SIGUSR1 and
SIGUSR2 are ignored). fake-pi is the agent CLI, the API stand-in checks the
token of each connection."""

import json
import signal
import socket
import time

import pytest

from conftest import TOKEN
from harness import TIMEOUT, process_alive, wait_until
from test_daemon import agent_ready, connected_daemon, is_type, prompt

NEW_TOKEN = "r0tated-T0KEN-e2e"


def rewrite(d, **changes):
    """The daemon's configuration file with `changes` (None removes a key)."""
    cfg = json.loads(d.config.read_text())
    for key, value in changes.items():
        if value is None:
            cfg.pop(key, None)
        else:
            cfg[key] = value
    d.config.write_text(json.dumps(cfg))


def reload(d, expect="Configuration reloaded"):
    """SIGHUP, and the line that ends that reload."""
    start = d.mark()
    d.signal(signal.SIGHUP)
    d.wait_log("Received signal, reloading configuration", start, signal="hangup")
    line = d.wait_log(expect, start)
    return start, line


def argv_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def assert_answers(api):
    """The daemon is connected and the agent answers a prompt."""
    api.drain()
    agent_ready(api)


def test_token_rotated_by_a_clean_redial_keeping_the_agent_and_its_lines(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    pid = wait_until(d.pi_pid_value, what="pid file")
    agent_ready(api)
    api.drain()
    # Lines before, during and after the re-dial: 600 at 300 a second.
    api.send(prompt("__emit 600 120 typed stdout 300"))
    wait_until(lambda: not api.messages.empty(), what="the first emitted line")
    time.sleep(0.5)
    api.token = NEW_TOKEN
    rewrite(d, agent_token=NEW_TOKEN, reconnect_interval=2)
    start, line = reload(d)
    assert line["changed"] == "agent_token,reconnect_interval"

    api.wait_connected(count=2)
    assert api.paths == [f"/agent/connect?token={TOKEN}", f"/agent/connect?token={NEW_TOKEN}"]
    assert not api.refused
    got = api.recv_until(is_type("emit_done"), timeout=20)
    emitted = [m for m in got if is_type("emit")(m)]
    assert len(emitted) == 600, "lines lost or doubled across the re-dial"
    assert d.pi_pid_value() == pid and process_alive(pid), "the agent was restarted"
    assert len(d.find("Started pi CLI process")) == 1
    d.wait_log("Reconnecting with the new settings", start)
    msgs = d.msgs(start)
    for noisy in ("Connection failed", "Reconnecting after backoff", "WebSocket read error",
                  "Cannot send output: not connected to API", "Dropped agent output lines"):
        assert noisy not in msgs, msgs
    assert_answers(api)
    assert NEW_TOKEN.encode() not in b"\n".join(d.raw), "the new token appeared in the log"


def test_nothing_changed_is_said_and_changes_nothing(api, make_daemon, tmp_path):
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = str(tmp_path / "notify.sock")
    notify.bind(path)
    notify.settimeout(TIMEOUT)
    try:
        d = connected_daemon(make_daemon, api, env={"NOTIFY_SOCKET": path})
        wait_until(lambda: notify.recv(4096) == b"READY=1", what="READY=1 at start")
        # The same values written out again, one of them a default.
        rewrite(d, pi_cli_args=[], comment="rotated nothing")
        start, _ = reload(d, "Configuration reloaded, nothing changed")
        assert d.wait_log("Unknown configuration key ignored", start, key="comment")
        states = []
        while b"READY=1" not in states:
            states.append(notify.recv(4096))
        reloading = [s for s in states if s.startswith(b"RELOADING=1\n")]
        assert len(reloading) == 1 and reloading[0].split(b"\n")[1].startswith(b"MONOTONIC_USEC="), states
        usec = int(reloading[0].split(b"=")[-1])
        assert abs(usec / 1e6 - time.monotonic()) < 30
        assert len(api.paths) == 1
        assert_answers(api)
    finally:
        notify.close()


# Each row: what is written, the error logged.
BAD_FILES = [
    ("not_json", '{"api_url": ', "failed to parse config file: "),
    ("token_missing", None, "agent_token is required"),
    ("bad_port", "port", 'api_url has an invalid port "0" (must be 1 to 65535)'),
]


@pytest.mark.parametrize("content,error", [r[1:] for r in BAD_FILES], ids=[r[0] for r in BAD_FILES])
def test_an_invalid_file_keeps_the_running_configuration(api, make_daemon, content, error):
    d = connected_daemon(make_daemon, api)
    pid = wait_until(d.pi_pid_value, what="pid file")
    if content is None:
        rewrite(d, agent_token=None)
    elif content == "port":
        rewrite(d, api_url="ws://127.0.0.1:0")
    else:
        d.config.write_text(content)
    start, line = reload(d, "Configuration reload failed")
    assert line["level"] == "error"
    assert line["error"].startswith(error), line
    assert not d.find("Configuration reloaded", start)
    assert len(api.paths) == 1 and api.conn is not None
    assert api.ping()
    assert_answers(api)
    assert d.pi_pid_value() == pid


def test_agent_settings_apply_at_the_next_start(api, make_daemon):
    d = connected_daemon(make_daemon, api, config={"pi_cli_args": ["--first"]})
    pid = wait_until(d.pi_pid_value, what="pid file")
    assert argv_of(pid)[1:] == ["--mode", "rpc", "--first"]
    rewrite(d, pi_cli_args=["--second", "two words"], resume_session=True)
    start, line = reload(d)
    assert line["changed"] == "pi_cli_args,resume_session"
    assert d.wait_log("Agent settings apply at the agent's next start", start,
                      keys="pi_cli_args,resume_session")
    # The running agent and its conversation stay; no re-dial either.
    assert_answers(api)
    assert d.pi_pid_value() == pid and argv_of(pid)[1:] == ["--mode", "rpc", "--first"]
    assert len(api.paths) == 1

    # It ends by itself; the next prompt starts it with the new settings,
    # resuming its conversation as resume_session now says.
    api.send(prompt("__exit 3"))
    d.wait_log("Process exited with error", start)
    assert_answers(api)
    new_pid = wait_until(lambda: (lambda p: p if p != pid else None)(d.pi_pid_value()), what="a new agent")
    assert argv_of(new_pid)[1:] == ["--mode", "rpc", "--second", "two words", "--continue"]


def test_a_changed_buffer_bound_is_named_as_needing_a_restart(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    rewrite(d, max_line_bytes=1 << 20, reconnect_jitter=0.5)
    start, line = reload(d)
    assert line["changed"] == "max_line_bytes,reconnect_jitter"
    warned = d.wait_log("Configuration change needs a restart", start)
    assert warned["key"] == "max_line_bytes" and warned["level"] == "warning"
    api.wait_connected(count=2)  # the jitter is a connection setting
    # Not applied, so named again; nothing else changed this time.
    start, line = reload(d)
    assert line["changed"] == "max_line_bytes"
    assert d.wait_log("Configuration change needs a restart", start, key="max_line_bytes")
    time.sleep(0.3)
    assert len(api.paths) == 2, "a restart-only change made a re-dial"
    assert_answers(api)


def test_sighup_several_times_quickly(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    pid = wait_until(d.pi_pid_value, what="pid file")
    api.token = NEW_TOKEN
    rewrite(d, agent_token=NEW_TOKEN)
    start = d.mark()
    for _ in range(5):
        d.signal(signal.SIGHUP)
    d.wait_log("Received signal, reloading configuration", start)
    # Signals that come while one is pending merge: one to five reloads, of
    # which exactly one applies the change.
    wait_until(lambda: api.conn is not None and api.paths[-1].endswith(NEW_TOKEN), what="the new connection")
    time.sleep(0.5)
    reloads = len(d.find("Received signal, reloading configuration", start))
    assert 1 <= reloads <= 5
    assert len(d.find("Configuration reloaded", start)) == 1
    assert len(d.find("Configuration reloaded, nothing changed", start)) == reloads - 1
    assert api.paths[1:] == [f"/agent/connect?token={NEW_TOKEN}"]
    assert d.proc.poll() is None and d.pi_pid_value() == pid
    assert_answers(api)


# ---- the other signals that would end a process by default ----

def test_sigquit_stops_like_sigterm(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    pid = wait_until(d.pi_pid_value, what="pid file")
    d.signal(signal.SIGQUIT)
    assert d.wait_exit() == 0
    assert d.find("Received signal, shutting down")[0]["signal"] == "quit"
    assert d.find("Agent wrapper stopped")
    assert not process_alive(pid)


@pytest.mark.parametrize("sig,name", [(signal.SIGUSR1, "user defined signal 1"),
                                      (signal.SIGUSR2, "user defined signal 2")], ids=["SIGUSR1", "SIGUSR2"])
def test_user_signals_are_logged_and_ignored(api, make_daemon, sig, name):
    d = connected_daemon(make_daemon, api)
    pid = wait_until(d.pi_pid_value, what="pid file")
    start = d.mark()
    d.signal(sig)
    d.wait_log("Received signal, ignored", start, signal=name)
    assert_answers(api)
    assert d.proc.poll() is None and d.pi_pid_value() == pid and len(api.paths) == 1
