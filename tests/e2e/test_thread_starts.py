"""Thread starts that fail (the tasks limit, shared with the agent's tools):
pthread_create fails through an LD_PRELOAD shim. The daemon handles each:
an agent start needs no thread of its own (the loop watches its pipes and
its exit); a thread the daemon cannot run
without ends it with status 75 (EX_TEMPFAIL), which the service manager
restarts. The loop is the one thread the daemon needs: the orphans are
reaped on it."""

import json
import os

from test_daemon import agent_ready, connected_daemon, is_type, prompt

THREAD_ERROR = "thread: resource temporarily unavailable"


def shim_env(**kw):
    env = {"LD_PRELOAD": os.environ["FAIL_THREAD_START"],
           # A sanitizer build's runtime comes second to the shim.
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    env.update(kw)
    return env


def children(pid):
    """(pid, state) of every child of pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rindex(b")") + 2:].split()
        if int(rest[1]) == pid:
            out.append((int(entry), rest[0].decode()))
    return out


def test_a_restart_needs_no_thread(api, make_daemon, tmp_path):
    # The agent's pipes and exit are watched on the daemon's loop: a start
    # makes no thread, so one that could not be made costs nothing.
    trigger = tmp_path / "fail-next-thread"
    d = connected_daemon(make_daemon, api, env=shim_env(FAIL_THREAD_START_FILE=str(trigger)))
    start = d.mark()
    api.send(prompt("__exit 0"))
    d.wait_log("Process exited normally", start)

    trigger.write_text("")
    api.send(prompt("after"))
    got = api.recv_until(is_type("agent_end"))
    assert json.loads(got[-2])["message"] == "after"
    assert trigger.exists(), "the start tried no thread"
    assert not [m for m in got if is_type("agent_error")(m)], got
    d.wait_log("Started pi CLI process", start)
    assert [c for c in children(d.proc.pid) if c[1] == "Z"] == [], "no zombie agent"


def test_without_the_loop_thread_the_daemon_exits_for_a_restart(api, make_daemon):
    # The first thread the daemon makes is its loop's.
    d = make_daemon(api.url, env=shim_env(FAIL_THREAD_START_NTH="1"))
    assert d.wait_exit() == 75
    fatal = d.wait_log("Failed to start thread")
    assert fatal["level"] == "fatal" and fatal["error"] == THREAD_ERROR
    assert d.pi_pid_value() is None, "no agent was started"


def test_the_loop_is_the_only_thread_the_daemon_needs(api, make_daemon):
    # With every thread after the loop's refused, the daemon connects, runs
    # the agent and keeps the subreaper role (its reaper is on the loop).
    d = make_daemon(api.url, env=shim_env(FAIL_THREAD_START_FROM="2"))
    api.wait_connected()
    agent_ready(api)
    api.send(prompt("works"))
    got = api.recv_until(is_type("agent_end"))
    assert json.loads(got[-2])["message"] == "works"
    assert not d.find("Cannot keep the agent's orphaned processes")
    assert not d.find("Failed to start thread")
