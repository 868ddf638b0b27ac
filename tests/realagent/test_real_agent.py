"""The built daemon with the real agent CLI (`pi` from the npm registry,
scripts/fetch-pi) as its child, against a scripted mock model on loopback.

Checked through the API: a streamed answer arrives whole; `abort` while an
answer streams and `abort`/`abort_bash` while a bash tool runs stop the turn,
not the agent (the same process answers the next prompt, with the earlier
turns); the tool's process is gone; SIGTERM of the daemon while a tool runs
leaves no process of the agent's tree; with `resume_session` the
conversation outlives a `kill -9` of the agent; the API hears of a `kill -9`
mid-answer at once and of the next start with its cause; SIGTERM mid-answer
sends the agent's last lines, then the close (1001), with no error logged.

The agent's pid is read from /proc as the daemon's child; the processes of a
run are found by ancestry and by a variable only this run's environment
holds. Times here are bounds against hangs, not goals: measure.py reports the
figures.
"""

import contextlib
import os
import queue
import signal
import time

import pytest

import mock_model
from realagent import (BOOT_TIMEOUT, TIMEOUT, Run, cmdline, describe, descendants, final_answer, is_delta,
                       is_type, marked, process_alive, summary, wait_for)

def start_run(tmp_path_factory, name, pi, model, **kw):
    return Run(str(tmp_path_factory.mktemp(name)), pi, model, **kw).start()


def tool_pids(agent_pid, command):
    """Descendants of the agent that run this shell command."""
    return [p for p in descendants(agent_pid) if command in cmdline(p)]


def agent_exits(run, log_mark):
    """The daemon's log lines, since log_mark, that tell of the agent's exit."""
    return [line for msg in ("Process exited with error", "Process exited normally")
            for line in run.daemon.find(msg, log_mark)]


def last_request_turns(model):
    return mock_model.conversation_texts(model.requests[-1])


@pytest.fixture(scope="module")
def run(pi, model, tmp_path_factory):
    r = start_run(tmp_path_factory, "conversation", pi, model)
    yield r
    r.stop()
    r.daemon.check_hygiene()


def test_streamed_answer_arrives_whole(run, model):
    n = 300
    _, events = run.prompt(f"__slow {n} 0.005", timeout=BOOT_TIMEOUT)
    expected = mock_model.expected_slow_answer(n)
    deltas = [o["assistantMessageEvent"]["delta"] for _, o in events if is_delta("text_delta")(o)]
    assert "".join(deltas) == expected
    assert len(deltas) == n, "one update per chunk the model streamed"
    assert final_answer(events) == expected
    # The configured arguments reached the agent CLI: it saved the
    # conversation where --session-dir said.
    sessions = run.home.sessions
    saved = [f for _, _, fs in os.walk(sessions) for f in fs if f.endswith(".jsonl")]
    assert saved, f"no saved conversation under {sessions}: pi_cli_args did not reach the agent"


# (what runs when the abort comes, the API message, the tool's command). Each
# tool has children, all named by the tool's sleep time. The agent CLI itself
# kills a tool's process group on `abort`, but does nothing to a running tool
# on `abort_bash` (that command is for its own `bash` RPC command): there the
# daemon's SIGINT is what ends the tool.
ABORT_CASES = [
    pytest.param("streaming", "abort", None, id="streaming-abort"),
    pytest.param("bash", "abort", "sleep 31 & sleep 31 & wait", id="bash-abort"),
    pytest.param("bash", "abort_bash", "sleep 32 | sleep 32", id="bash-abort_bash"),
    # A non-interactive shell starts `&` commands with SIGINT ignored (POSIX),
    # so SIGINT cannot end them; the agent CLI forgets the tool once its shell
    # has died, and they run on until the agent stops.
    pytest.param("bash", "abort_bash", "sleep 33 & sleep 33 & wait", id="bash-background-abort_bash",
                 marks=pytest.mark.xfail(strict=True, reason="background commands of a tool ignore SIGINT "
                                         "and outlive abort_bash")),
]


@contextlib.contextmanager
def blaming_an_agent_exit(run, log_mark, message):
    """A wait that fails after the agent CLI exited fails with that cause."""
    try:
        yield
    except AssertionError:
        assert agent_exits(run, log_mark) == [], f"{message} ended the agent CLI"
        raise


@pytest.mark.parametrize("busy,message,command", ABORT_CASES)
def test_abort_stops_the_turn_not_the_agent(run, model, busy, message, command):
    agent = run.agent_pid()
    log_mark = run.daemon.mark()
    tools = []
    if busy == "streaming":
        aborted = "__slow 400 0.05"
        run.send({"type": "prompt", "content": aborted})
        run.until(is_delta("text_delta"), TIMEOUT, "the answer to start streaming")
    else:
        aborted = f"__bash {command}"
        run.send({"type": "prompt", "content": aborted})
        run.until(is_type("tool_execution_start"), TIMEOUT, "the bash tool to start")
        sleep = " ".join(command.split()[:2])
        tools = wait_for(lambda: (lambda ps: ps if len(ps) >= 3 else None)(tool_pids(agent, sleep)),
                         TIMEOUT, f"the processes of {command!r}")
    run.send({"type": message})
    with blaming_an_agent_exit(run, log_mark, message):
        events = run.until(is_type("response", command=message), TIMEOUT, f"the agent's answer to {message}")
        assert events[-1][1].get("success") is True, events[-1][1]
        if tools:
            # Gone long before the sleeps would have ended by themselves.
            wait_for(lambda: not any(process_alive(p) for p in tools), 5, f"the tool {describe(tools)} to go")
        if not any(is_type("agent_end")(o) for _, o in events):
            run.until(is_type("agent_end"), TIMEOUT, "the interrupted turn to end")
        run.user_turns += 1  # the aborted prompt
        _, events = run.prompt(f"after {busy} {message}", timeout=BOOT_TIMEOUT)
    assert agent_exits(run, log_mark) == [], f"{message} ended the agent CLI"
    assert run.daemon.find("Started pi CLI process", log_mark) == []
    assert run.agent_pid() == agent, "the next prompt was answered by another process"
    assert final_answer(events) == f"reply {run.user_turns}: after {busy} {message}"
    turns = last_request_turns(model)
    assert ("user", aborted) in turns, "the conversation before the abort was lost"
    assert ("user", f"after {busy} {message}") == turns[-1]


def test_sigterm_with_a_tool_running_leaves_no_process(pi, model, tmp_path_factory):
    r = start_run(tmp_path_factory, "sigterm", pi, model)
    try:
        r.prompt("hello", timeout=BOOT_TIMEOUT)
        agent = r.agent_pid()
        r.send({"type": "prompt", "content": "__bash sleep 34 & sleep 34 & wait"})
        r.until(is_type("tool_execution_start"), TIMEOUT, "the bash tool to start")
        wait_for(lambda: len(tool_pids(agent, "sleep 34")) >= 3, TIMEOUT, "the tool's processes")
        tree = descendants(r.pid)
        assert len(tree) >= 2 and agent in tree

        r.daemon.signal(signal.SIGTERM)
        assert r.daemon.wait_exit(TIMEOUT) == 0

        def left():
            return sorted(set(p for p in tree if process_alive(p)) | set(marked(r.home.mark)))
        # The daemon has exited; what is left of its tree could only be
        # re-parented processes, which init reaps at once when they are dead.
        deadline = time.monotonic() + 2
        while left() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert left() == [], f"left behind: {describe(left())}"
    finally:
        r.stop()
    r.daemon.check_hygiene()


def test_resume_session_carries_the_conversation_over_kill_9(pi, model, tmp_path_factory):
    r = start_run(tmp_path_factory, "resume", pi, model, resume_session=True)
    try:
        r.prompt("remember the word pelican", timeout=BOOT_TIMEOUT)
        first = r.agent_pid()
        log_mark = r.daemon.mark()
        os.kill(first, signal.SIGKILL)
        r.daemon.wait_log("Process exited with error", log_mark)

        _, events = r.prompt("which word was it?", timeout=BOOT_TIMEOUT)
        assert r.agent_pid() != first
        turns = last_request_turns(model)
        assert turns[:2] == [("user", "remember the word pelican"),
                             ("assistant", "reply 1: remember the word pelican")], turns
        assert final_answer(events) == "reply 2: which word was it?"
    finally:
        r.stop()
    r.daemon.check_hygiene()


def lifecycle(event):
    return lambda o: o.get("type") == "agent_event" and o.get("event") == event


def text_deltas(events):
    return [o["assistantMessageEvent"]["delta"] for _, o in events if is_delta("text_delta")(o)]


def test_the_api_hears_the_agent_die_and_start_again(pi, model, tmp_path_factory):
    r = start_run(tmp_path_factory, "lifecycle", pi, model)
    try:
        r.prompt("hello", timeout=BOOT_TIMEOUT)
        first = r.agent_pid()
        r.send({"type": "prompt", "content": "__slow 400 0.05"})
        r.until(is_delta("text_delta"), TIMEOUT, "the answer to start streaming")
        killed_at = time.monotonic()
        os.kill(first, signal.SIGKILL)
        got = r.until(lifecycle("agent_exited"), TIMEOUT, "agent_exited after the kill")
        took = got[-1][0] - killed_at
        print(f"agent_exited {took * 1000:.1f} ms after the kill")  # shown with pytest -s
        assert took < 0.1, f"the API heard of the kill after {took:.3f} s"
        assert got[-1][1]["data"] == {"pid": first, "status": "signal: killed", "stopped": False,
                                      "command_lost": False}

        # A prompt starts it again, and says so before the answer.
        _, events = r.prompt("are you back?", timeout=BOOT_TIMEOUT)
        started = [o for _, o in events if lifecycle("agent_started")(o)]
        second = r.agent_pid()
        assert [o["data"] for o in started] == [{"pid": second, "resumed": False, "cause": "prompt"}]
        assert lifecycle("agent_started")(events[0][1])
        assert final_answer(events) == "reply 1: are you back?"

        # new_session to an agent that has died: the start is the answer.
        os.kill(second, signal.SIGKILL)
        r.until(lifecycle("agent_exited"), TIMEOUT, "agent_exited after the second kill")
        r.send({"type": "new_session"})
        got = r.until(lifecycle("agent_started"), TIMEOUT, "agent_started after new_session")
        assert got[-1][1]["data"]["cause"] == "new_session"
        assert got[-1][1]["data"]["pid"] == r.agent_pid()
        r.user_turns = 0
        _, events = r.prompt("fresh start", timeout=BOOT_TIMEOUT)
        assert final_answer(events) == "reply 1: fresh start"
    finally:
        r.stop()
    r.daemon.check_hygiene()


def test_sigterm_mid_answer_sends_the_last_lines_then_goes_away(pi, model, tmp_path_factory):
    r = start_run(tmp_path_factory, "sigterm-answer", pi, model)
    try:
        r.prompt("hello", timeout=BOOT_TIMEOUT)
        agent = r.agent_pid()
        log_mark = r.daemon.mark()
        first_event = len(r.events)
        r.send({"type": "prompt", "content": "__slow 400 0.05"})
        r.until(is_delta("text_delta"), TIMEOUT, "the answer to start streaming")
        t0 = time.monotonic()
        r.daemon.signal(signal.SIGTERM)
        # Worst case: the agent's grace (2 s) and the close's wait (2 s).
        assert r.daemon.wait_exit(TIMEOUT) == 0
        took = time.monotonic() - t0
        print(f"the daemon stopped in {took:.3f} s")  # shown with pytest -s
        assert took < 4.5
        rest = []
        while True:
            try:
                rest.append(r.next_event(0.5))
            except queue.Empty:
                break
        assert rest, "nothing after the signal"
        # The news of the agent's end comes last, after its lines.
        assert lifecycle("agent_exited")(rest[-1][1]), [summary(o) for _, o in rest[-5:]]
        data = rest[-1][1]["data"]
        assert data["pid"] == agent and data["stopped"] is True and data["command_lost"] is False
        streamed = text_deltas(r.events[first_event:])
        expected = mock_model.expected_slow_answer(400)
        assert expected.startswith("".join(streamed)), "a gap in the streamed answer"
        assert r.api.close_codes[-1] == 1001
        lines = r.daemon.lines[log_mark:]
        assert not [ln for ln in lines if ln.get("level") == "error"], [ln.get("msg") for ln in lines]
        assert lines[-1].get("msg") == "Agent wrapper stopped"
        assert not r.daemon.find("Cannot send output: not connected to API", log_mark)
    finally:
        r.stop()
    r.daemon.check_hygiene()
