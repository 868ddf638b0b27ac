"""corvane-agent and the agent CLI's process tree: the daemon runs tree-pi
(tests/fakes), which starts its tools in process groups of their own, has no
SIGINT handler and cleans up on SIGTERM, as the real agent CLI does.

Every daemon here gets CORVANE_TREE_TEST=<uuid> in its environment; the agent
and everything it starts inherit it, so /proc tells which processes are the
test's, wherever they were re-parented to.
"""

import fcntl
import json
import os
import re
import signal
import struct
import termios
import time
import uuid

import pytest

from harness import TIMEOUT, lifecycle, process_alive, stat_fields, wait_until

MARK = "CORVANE_TREE_TEST"
INTERRUPT = "Interrupting the agent's work"


# ---- /proc ----

def gone(pid):
    """True once pid is neither running nor a zombie: it ended and was reaped."""
    return stat_fields(pid) is None


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def marked(marker):
    """Live processes whose environment carries MARK=marker (a zombie's
    environment reads empty, so zombies are not listed)."""
    entry = f"{MARK}={marker}".encode()
    found = []
    for pid in all_pids():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read()
        except OSError:
            continue
        if entry in env.split(b"\0"):
            found.append(pid)
    return found


def argv_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def unread_stdin_bytes(pid):
    """Bytes waiting in the pipe that is pid's stdin (read through a second
    descriptor of the same pipe, closed at once)."""
    fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)
    try:
        buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", buf)[0]
    finally:
        os.close(fd)


# ---- a daemon with tree-pi as its agent CLI ----

def parse(raw):
    try:
        msg = json.loads(raw)
    except ValueError:
        return {"type": None, "raw": raw}
    return msg if isinstance(msg, dict) else {"type": None, "raw": raw}


def of_type(t):
    return lambda m: m.get("type") == t


class Tree:
    """One daemon, its API and what the API received (parsed, in order)."""

    def __init__(self, api, daemon, marker):
        self.api = api
        self.d = daemon
        self.marker = marker
        self.seen = []

    @property
    def pid(self):
        return self.d.proc.pid

    def send(self, obj):
        self.api.send(json.dumps(obj))

    def prompt(self, message):
        self.send({"type": "prompt", "content": message})

    def until(self, pred, timeout=TIMEOUT):
        """Messages received up to and including the first that pred accepts."""
        got = [parse(raw) for raw in self.api.recv_until(lambda raw: pred(parse(raw)), timeout)]
        self.seen.extend(got)
        return got

    def mark(self):
        return len(self.seen)

    def since(self, start, t=None):
        return [m for m in self.seen[start:] if t is None or m.get("type") == t]

    def agent(self):
        """The pid of the agent CLI: the daemon's one child named tree-pi."""
        def find():
            kids = [p for p in all_pids() if (stat_fields(p) or ("", 0))[1] == self.pid
                    and comm(p) == "tree-pi" and process_alive(p)]
            return kids[0] if len(kids) == 1 else None
        return wait_until(find, what="the agent CLI among the daemon's children")

    def others(self):
        """The test's live processes other than the daemon itself."""
        return sorted(p for p in marked(self.marker) if p != self.pid)

    def answered(self, message):
        """A plain prompt's round trip; the messages it brought."""
        self.prompt(message)
        got = self.until(of_type("agent_end"))
        assert {"type": "message_update", "message": message} in got, got
        return got

    def tool(self, command):
        self.prompt(command)
        return self.until(of_type("tool_start"))[-1]

    def stop(self, sig, bound):
        """Signals the daemon; asserts exit status 0 within bound seconds."""
        t0 = time.monotonic()
        self.d.signal(sig)
        status = self.d.proc.wait(bound + 10)
        elapsed = time.monotonic() - t0
        print(f"the daemon stopped in {elapsed:.3f} s")  # shown with pytest -s
        self.d.wait_exit()
        assert status == 0, f"exit status {status}"
        assert elapsed <= bound, f"the daemon took {elapsed:.2f} s to stop (bound {bound} s)"

    def wait_no_descendants(self, keep=()):
        """Waits until no process of the test is left but those in keep."""
        wait_until(lambda: [p for p in self.others() if p not in keep] == [],
                   what=f"no process of the agent's tree left; still there: "
                        f"{[(p, comm(p)) for p in self.others() if p not in keep]}")


@pytest.fixture
def tree(api, make_daemon):
    """Starts a connected daemon with tree-pi as its agent CLI; at the end
    kills whatever process of the test is still there."""
    made = []

    def start(config=None, env=None):
        marker = uuid.uuid4().hex
        d = make_daemon(api.url, pi_cli_path=os.environ["TREE_PI"], config=config,
                        env={MARK: marker, **(env or {})})
        api.wait_connected()
        d.wait_log("Connected to API")
        t = Tree(api, d, marker)
        made.append(t)
        # The first ready line may have been dropped before the connection
        # was up; a round trip shows the agent reads its input.
        t.answered("hello")
        return t

    yield start
    for t in made:
        # Shown by pytest only when the test failed.
        print(f"---- daemon {t.pid} log ----")
        print(b"\n".join(t.d.raw).decode("utf-8", "replace"))
        for pid in marked(t.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---- abort and abort_bash interrupt the work, not the agent ----
#
# Each row: the prompts that set the work up (a tool's tool_start is waited
# for; a stream's third update), the message sent, and how many processes
# must get SIGINT.

ABORTS = [
    ("abort_while_streaming", ["stream 1000"], "abort", 0),
    ("abort_tool_and_stream", ["tool 60", "stream 1000"], "abort", 1),
    ("abort_bash_tool", ["tool 60"], "abort_bash", 1),
    ("abort_tool_with_child_in_other_group", ["nest 60"], "abort", 2),
    ("abort_nothing_running", [], "abort", 0),
    ("abort_bash_nothing_running", [], "abort_bash", 0),
]


@pytest.mark.parametrize("setup,kind,signalled", [r[1:] for r in ABORTS], ids=[r[0] for r in ABORTS])
def test_abort_interrupts_the_work_not_the_agent(tree, setup, kind, signalled):
    t = tree()
    agent = t.agent()
    tools, inner, streaming = [], [], False
    for command in setup:
        if command.startswith("stream"):
            t.prompt(command)
            t.until(lambda m: m.get("type") == "message_update" and m.get("n") == 3)
            streaming = True
        else:
            started = t.tool(command)
            tools.append(started["pid"])
            if "inner" in started:
                inner.append(started["inner"])
    start_log = t.d.mark()
    start = t.mark()

    t.send({"type": kind})
    t.until(lambda m: m == {"type": "response", "command": kind, "success": True})
    line = t.d.wait_log(INTERRUPT, start_log)
    assert line["pid"] == str(agent) and line["signalled"] == str(signalled), line

    # Each tool died of the SIGINT, which came before the abort line.
    def ends():
        return {m["pid"]: m["how"] for m in t.since(start, "tool_end")}
    for _ in tools:
        if len(ends()) < len(tools):
            t.until(of_type("tool_end"))
    assert ends() == {pid: "signal 2" for pid in tools}
    for pid in tools + inner:
        wait_until(lambda: gone(pid), what=f"process {pid} ({comm(pid)}) gone after the {kind}")
    if streaming:
        if not t.since(start, "agent_end"):
            t.until(of_type("agent_end"))
        last = max(m["n"] for m in t.seen if m.get("type") == "message_update" and "n" in m)
        assert last < 1000

    # The same agent answers the next prompt: no restart, no new ready line.
    t.answered("after the abort")
    assert process_alive(agent) and t.agent() == agent
    assert t.since(start, "ready") == []
    assert t.since(start, "agent_error") == []
    assert not [ln for ln in t.d.lines[start_log:] if ln.get("level") == "error"]


# ---- the daemon reaps what its agent orphans ----

def test_orphaned_grandchild_is_reparented_to_the_daemon_and_reaped(tree):
    t = tree()
    t.prompt("orphan 5")
    pid = t.until(of_type("orphan"))[-1]["pid"]
    assert pid > 0
    # Its parent (the tool) has exited: the daemon, a subreaper, is its
    # parent now. It sleeps 5 s, long enough to be seen there alive.
    wait_until(lambda: (stat_fields(pid) or ("", 0))[1] == t.pid,
               what=f"the orphan re-parented to the daemon (state, ppid: {stat_fields(pid)})")
    # When it ends it must be reaped, not left a zombie.
    wait_until(lambda: gone(pid), timeout=TIMEOUT + 5,
               what=f"the orphan reaped (state, ppid: {stat_fields(pid)})")
    t.answered("still here")


# ---- stopping the daemon leaves no descendant ----
#
# Each row: the signal to the daemon, the tools started, tree-pi's
# environment. tree-pi kills its tools' groups on SIGTERM, not the inner
# group of a nested tool; with TREE_PI_IGNORE_TERM it does nothing and must
# be killed after the grace.

STOPS = [
    ("sigterm_with_tool", signal.SIGTERM, ["tool 60"], {}),
    ("sigint_with_tool", signal.SIGINT, ["tool 60"], {}),
    ("sigterm_with_nested_tool", signal.SIGTERM, ["nest 60"], {}),
    ("sigterm_agent_ignores_it", signal.SIGTERM, ["tool 60", "nest 60"], {"TREE_PI_IGNORE_TERM": "1"}),
]


@pytest.mark.parametrize("sig,tools,env", [r[1:] for r in STOPS], ids=[r[0] for r in STOPS])
def test_daemon_stop_leaves_no_descendant(tree, sig, tools, env):
    t = tree(env=env)
    agent = t.agent()
    for command in tools:
        t.tool(command)
    assert len(t.others()) == 1 + len(tools) + sum(c.startswith("nest") for c in tools)
    start_log = t.d.mark()

    t.stop(sig, bound=5)
    assert not process_alive(agent)
    t.wait_no_descendants()
    # The agent's exit that the daemon's own stop caused is not an error.
    assert not [ln for ln in t.d.lines[start_log:]
                if ln.get("level") == "error" and "exit" in ln.get("msg", "").lower()]


# ---- an agent that ended by itself: its tools go before the next one starts ----
#
# Each row: how the agent ends (its own exit, or SIGKILL from outside), and
# what starts it again.

RESTARTS = [
    ("exit_then_prompt", "exit 3", "prompt"),
    ("exit_then_new_session", "exit 3", "new_session"),
    ("killed_then_prompt", "kill", "prompt"),
]


def end_agent(t, agent, how):
    if how == "kill":
        os.kill(agent, signal.SIGKILL)
    else:
        t.prompt(how)
    wait_until(lambda: gone(agent), what="the ended agent reaped")


def start_again(t, trigger):
    """Starts the agent again; returns its ready line."""
    if trigger == "prompt":
        t.prompt("again")
        got = t.until(of_type("agent_end"))
        assert {"type": "message_update", "message": "again"} in got, got
    else:
        t.send({"type": "new_session"})
        got = t.until(of_type("ready"))
    ready = [m for m in got if m.get("type") == "ready"]
    assert len(ready) == 1, got
    return ready[0]


@pytest.mark.parametrize("how,trigger", [r[1:] for r in RESTARTS], ids=[r[0] for r in RESTARTS])
def test_restart_leaves_no_tool_of_the_ended_agent(tree, how, trigger):
    t = tree()
    agent = t.agent()
    old_tool = t.tool("tool 60")["pid"]

    end_agent(t, agent, how)
    ready = start_again(t, trigger)
    new_agent = ready["pid"]
    assert new_agent != agent and t.agent() == new_agent

    wait_until(lambda: gone(old_tool),
               what=f"the ended agent's tool {old_tool} gone (now: {stat_fields(old_tool)})")
    t.wait_no_descendants(keep=(new_agent,))
    t.answered("after the restart")


# ---- the agent's command line ----

ARGS = ["--provider", "mock model", 'say "hi"', "", "$HOME", "a;b", "it's", "`id`", "*",
        "back\\slash", "\u00e9", "--mode", "json"]


def test_pi_cli_args_reach_argv_unchanged(tree):
    t = tree(config={"pi_cli_args": ARGS})
    want = ["--mode", "rpc"] + ARGS
    assert argv_of(t.agent())[1:] == want
    # And as the agent itself saw them, after a restart.
    agent = t.agent()
    end_agent(t, agent, "exit 0")
    ready = start_again(t, "new_session")
    assert ready["args"] == want and ready["resumed"] is False


# Each row: resume_session, how the agent ends, what starts it again, and
# whether the new start carries --continue.
RESUMES = [
    ("crash_resumes", True, "exit 3", "prompt", True),
    ("own_exit_resumes", True, "exit 0", "prompt", True),
    ("kill_from_outside_resumes", True, "kill", "prompt", True),
    ("new_session_starts_fresh", True, "exit 3", "new_session", False),
    ("off_by_default", None, "exit 3", "prompt", False),
]


@pytest.mark.parametrize("resume,how,trigger,resumed", [r[1:] for r in RESUMES],
                         ids=[r[0] for r in RESUMES])
def test_resume_session_after_the_agent_ended_by_itself(tree, resume, how, trigger, resumed):
    extra = ["--session-dir", "/tmp/sessions x"]
    config = {"pi_cli_args": extra}
    if resume is not None:
        config["resume_session"] = resume
    t = tree(config=config)
    agent = t.agent()
    assert argv_of(agent)[1:] == ["--mode", "rpc"] + extra  # the first start never resumes

    end_agent(t, agent, how)
    ready = start_again(t, trigger)
    assert ready["args"] == ["--mode", "rpc"] + extra + (["--continue"] if resumed else [])
    assert ready["resumed"] is resumed


# ---- an agent that does not read its input ----

NOT_READ = re.compile(r"has not read its input")


def not_read_notices(t):
    return [m for m in t.seen if m.get("type") == "agent_error" and NOT_READ.search(m.get("message", ""))]


def stall_with_full_pipe(t):
    """Makes the agent stop reading, then sends more than its stdin pipe holds."""
    t.prompt("stall")
    t.until(of_type("stalled"))
    t.prompt("x" * 300_000)
    for i in range(3):
        t.prompt(f"queued {i}")


def test_stalled_agent_abort_notice_and_shutdown(tree):
    t = tree()
    agent = t.agent()
    tool = t.tool("tool 60")["pid"]
    stall_with_full_pipe(t)
    start_log = t.d.mark()

    # The abort's interrupt is not held behind the line the agent won't take.
    t.send({"type": "abort"})
    wait_until(lambda: not process_alive(tool), timeout=1.0,
               what="the tool interrupted within 1 s of the abort")
    line = t.d.wait_log(INTERRUPT, start_log)
    assert line["pid"] == str(agent) and line["signalled"] == "1", line
    # The stalled agent still reaps and reports; its output still flows.
    assert t.until(of_type("tool_end"))[-1] == {"type": "tool_end", "pid": tool, "how": "signal 2"}
    assert t.api.ping(), "no pong while the agent does not read"

    # Told once that the agent does not read its input.
    t.until(lambda m: m.get("type") == "agent_error" and NOT_READ.search(m.get("message", "")),
            timeout=25)
    # Still healthy a while later, and no second notice for the same stall.
    quiet_until = time.monotonic() + 12
    while time.monotonic() < quiet_until:
        assert t.api.ping(), "no pong while the agent does not read"
        time.sleep(2)
    t.seen.extend(parse(raw) for raw in t.api.drain())
    assert len(not_read_notices(t)) == 1, not_read_notices(t)
    assert len(t.api.paths) == 1 and t.api.disconnects == 0, "the connection was not kept"

    t.stop(signal.SIGTERM, bound=6)
    t.wait_no_descendants()


def test_grandchild_holding_stdin_when_the_agent_dies(tree):
    t = tree()
    agent = t.agent()
    t.prompt("hold_stdin 60")
    holder = t.until(of_type("holder"))[-1]["pid"]
    stall_with_full_pipe(t)
    # The pipe is full: a blocking write to it would now wait.
    wait_until(lambda: unread_stdin_bytes(agent) >= 60_000, what="the agent's stdin pipe full")

    # The agent dies while the holder keeps its input open and a write
    # waits: the exit is noted all the same, and the holder goes with it.
    os.kill(agent, signal.SIGKILL)
    wait_until(lambda: gone(agent), what="the agent's exit noted (reaped) while its stdin is held")
    wait_until(lambda: not process_alive(holder), what="the holder ended with its agent")

    t.stop(signal.SIGTERM, bound=6)
    t.wait_no_descendants()


# ---- commands the agent never read ----

def test_commands_unread_when_the_agent_dies_are_reported(tree):
    t = tree()
    agent = t.agent()
    t.prompt("stall")
    t.until(of_type("stalled"))
    lines = [f"unread {i}" for i in range(3)]
    for text in lines:
        t.prompt(text)
    size = sum(len(json.dumps({"type": "prompt", "message": s}, separators=(",", ":"))) + 1
               for s in lines)
    wait_until(lambda: unread_stdin_bytes(agent) == size,
               what=f"{size} bytes of three prompts in the agent's stdin pipe "
                    f"(now {unread_stdin_bytes(agent)})")

    os.kill(agent, signal.SIGKILL)
    got = t.until(lambda m: m.get("type") == "agent_error" and "commands unread" in m.get("message", ""))
    message = got[-1]["message"]
    assert re.search(r"\b3 commands unread", message), message

    # Nothing is sent again on its own: the next agent hears only what comes next.
    start = t.mark()
    t.prompt("next")
    t.until(of_type("agent_end"))
    updates = [m.get("message") for m in t.since(start, "message_update")]
    assert updates == ["next"], updates


# ---- what the API hears of the agent's end and its next start ----

def told(event):
    return lambda m: lifecycle(m) == event


def update_numbers(msgs):
    return [m["n"] for m in msgs if m.get("type") == "message_update" and "n" in m]


# Each row: how the agent ends, what starts it again, the status the API is
# told, and the cause of the next start.
ENDS = [
    ("kill_mid_answer_then_prompt", "kill", "prompt", "signal: killed", "prompt"),
    ("exit_then_new_session", "exit 3", "new_session", "exit status 3", "new_session"),
]


@pytest.mark.parametrize("how,trigger,status,cause", [r[1:] for r in ENDS], ids=[r[0] for r in ENDS])
def test_the_api_hears_the_agent_end_and_start_again(tree, how, trigger, status, cause):
    t = tree()
    agent = t.agent()
    start = t.mark()
    if how == "kill":
        t.prompt("stream 1000")
        t.until(lambda m: m.get("type") == "message_update" and m.get("n", 0) >= 3)
        killed_at = time.monotonic()
        os.kill(agent, signal.SIGKILL)
        got = t.until(told("agent_exited"))
        took = time.monotonic() - killed_at
        print(f"agent_exited {took * 1000:.1f} ms after the kill")  # shown with pytest -s
        assert took < 0.1, f"the API heard of the kill after {took:.3f} s"
        # Every update the agent printed came before the news of its end.
        numbers = update_numbers(t.since(start))
        assert numbers == list(range(1, len(numbers) + 1)), numbers
    else:
        t.prompt(how)
        got = t.until(told("agent_exited"))
    assert got[-1]["data"] == {"pid": agent, "status": status, "stopped": False, "command_lost": False}

    # The next start is told with its cause, before the new agent's lines.
    after = t.mark()
    if trigger == "prompt":
        t.prompt("again")
        t.until(of_type("agent_end"))
    else:
        t.send({"type": "new_session"})
        t.until(of_type("ready"))
    seen = t.since(after)
    started = [m for m in seen if lifecycle(m) == "agent_started"]
    assert len(started) == 1, seen
    new_agent = t.agent()
    assert started[0]["data"] == {"pid": new_agent, "resumed": False, "cause": cause}
    assert lifecycle(seen[0]) == "agent_started", seen
    if trigger == "prompt":
        assert {"type": "message_update", "message": "again"} in seen
    t.answered("after the restart")


def test_sigterm_mid_answer_sends_the_last_lines_then_goes_away(tree):
    t = tree()
    agent = t.agent()
    start_log = t.d.mark()
    start = t.mark()
    t.prompt("stream 1000")
    t.until(lambda m: m.get("type") == "message_update" and m.get("n", 0) >= 3)

    # Worst case: the agent's grace (2 s) and the close's wait (2 s).
    t.stop(signal.SIGTERM, bound=4.5)
    t.seen.extend(parse(raw) for raw in t.api.drain())
    seen = t.since(start)
    last = [m for m in seen if m.get("type") == "terminating"]
    assert len(last) == 1, seen[-5:]
    # Every update the agent printed, and its last word, reached the API,
    # then the news of its end, and nothing after that.
    numbers = update_numbers(seen)
    assert numbers == list(range(1, last[0]["streamed"] + 1)), numbers
    assert lifecycle(seen[-1]) == "agent_exited", seen[-3:]
    assert seen[-1]["data"] == {"pid": agent, "status": "exit status 143", "stopped": True, "command_lost": False}
    assert seen.index(last[0]) < len(seen) - 1
    assert t.api.close_codes[-1] == 1001
    lines = t.d.lines[start_log:]
    assert not [ln for ln in lines if ln.get("level") == "error"], [ln.get("msg") for ln in lines]
    assert lines[-1].get("msg") == "Agent wrapper stopped"
    assert not t.d.find("Cannot send output: not connected to API", start_log)


def test_a_command_written_as_the_agent_dies_is_reported_lost(tree):
    t = tree()
    agent = t.agent()
    start_log = t.d.mark()
    t.prompt("close_stdin 0.3")
    t.until(of_type("stdin_closed"))
    start = t.mark()
    t.prompt("into the void")
    # The error (from the write) and the exit (from the exit waiter) come
    # in either order.
    got = t.until(of_type("agent_error"))
    assert got[-1]["message"] == "command lost: the agent exited before reading it"
    if not [m for m in t.since(start) if lifecycle(m) == "agent_exited"]:
        t.until(told("agent_exited"))
    exited = [m for m in t.since(start) if lifecycle(m) == "agent_exited"]
    assert len(exited) == 1
    assert exited[0]["data"] == {"pid": agent, "status": "exit status 3", "stopped": False, "command_lost": True}
    line = t.d.wait_log("Command lost: the agent exited before reading it", start_log)
    assert line["level"] == "warning" and line["pid"] == str(agent)
