"""A standard error that nobody reads (a stalled journald, a container's log
pipe nobody drains) stalls nothing: the daemon goes on serving, stops on
SIGTERM within its bound with its agent stopped by SIGTERM, and tells how
many log lines it dropped once the pipe moves again."""

import fcntl
import os
import signal
import termios
import time

from harness import wait_until

# A page a line; blanks keep the harness's parsing of it cheap.
FILLER = b"f " * 2047 + b"f\n"


def fill(pipe_w):
    """Fills the pipe through a description of the test's own (the daemon's
    stays blocking, as the test left it). Returns the bytes written."""
    fd = os.open(f"/proc/self/fd/{pipe_w}", os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    total = 0
    try:
        for piece in (FILLER, b"\n"):
            while True:
                try:
                    total += os.write(fd, piece)
                except BlockingIOError:
                    break
    finally:
        os.close(fd)
    return total


def unread_bytes(pipe_r):
    return int.from_bytes(fcntl.ioctl(pipe_r, termios.FIONREAD, b"\0\0\0\0"), "little")


def stalled(make_daemon, api, tmp_path):
    """A connected daemon whose stderr pipe is full and unread, after it
    served prompts that each logged a warning meanwhile."""
    r, w = os.pipe()
    term = tmp_path / "pi-term"
    d = make_daemon(api.url, stderr=w, env={"FAKE_PI_TERM_FILE": str(term)})
    api.wait_connected()
    wait_until(d.pi_pid_value, what="pid file")
    assert fill(w) > 0
    assert fcntl.fcntl(w, fcntl.F_GETFL) & os.O_NONBLOCK == 0
    os.close(w)
    # Raw prompts: a warning each ("Failed to parse message, treating as
    # raw prompt"), and each still answered by the agent.
    for i in range(20):
        api.send(f"raw prompt {i}")
        api.recv_until(lambda m: m == b'{"type":"agent_end"}')
    api.ping()
    return d, r, term


def test_sigterm_stops_the_daemon_while_stderr_is_stalled(api, make_daemon, tmp_path):
    d, r, term = stalled(make_daemon, api, tmp_path)
    pid = d.pi_pid_value()
    t0 = time.monotonic()
    d.signal(signal.SIGTERM)
    # The agent's stop is bounded by its grace (2 s) and the stop wait (5 s).
    assert d.wait_exit(timeout=10) == 0
    assert time.monotonic() - t0 < 8
    assert term.read_text() == "SIGTERM\n", "the agent was asked to stop, and could save its session"
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the agent reaped")
    # What did get out is whole lines.
    with os.fdopen(r, "rb") as f:
        for line in f.read().split(b"\n")[:-1]:
            assert line in (FILLER[:-1], b"") or line.startswith(b"time="), line[:120]


def test_the_dropped_count_is_logged_once_stderr_moves(api, make_daemon, tmp_path):
    d, r, term = stalled(make_daemon, api, tmp_path)
    d.read_log(os.fdopen(r, "rb"))
    wait_until(lambda: unread_bytes(r) == 0, what="the pipe drained")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    msgs = [m for m in d.msgs() if m]  # not the filler
    notice = msgs.index("Log lines dropped while standard error was blocked")
    assert msgs[notice + 1] == "Received signal, shutting down", msgs
    dropped = d.find("Log lines dropped while standard error was blocked")
    assert len(dropped) == 1
    assert dropped[0]["level"] == "warning"
    assert int(dropped[0]["count"]) >= 20, "a warning for each raw prompt at least"
    assert d.find("Agent wrapper stopped")
    assert term.read_text() == "SIGTERM\n"
