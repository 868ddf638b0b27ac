"""The real agent CLI under the built daemon: install, set-up and checks
shared by the real-agent test (test_real_agent.py) and the figures script
(measure.py).

- find_pi() runs scripts/fetch-pi (or takes CORVANE_REAL_PI) and says why not
  when it cannot;
- AgentHome lays out a throw-away HOME for one daemon: the agent CLI's own
  folder with models.json and settings.json pointing at the mock model, a
  working directory, a sessions folder, and an environment that keeps the
  agent offline (no version check, no telemetry) and marks every process of
  the run with a variable of its own;
- Run wraps the e2e harness's daemon and API stand-in with what the checks
  need: the agent's pid as the daemon's child in /proc, the agent's events as
  JSON, prompts that wait for their answer;
- the /proc helpers find the processes of a run by ancestry and by the mark
  in their environment (which survives a re-parenting to init).

Single-threaded use from the test; the harness has its own reader threads.
"""

import json
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import ApiServer, Daemon  # noqa: E402

import mock_model  # noqa: E402

MARK_VAR = "CORVANE_REALAGENT_RUN"
FETCH_PI = os.path.join(ROOT, "scripts", "fetch-pi")
# The agent CLI takes several seconds to start on a busy machine (Node loads
# its whole tool chain); its first answer waits for that.
BOOT_TIMEOUT = float(os.environ.get("CORVANE_REALAGENT_BOOT_TIMEOUT", "90"))
TIMEOUT = 20.0


def find_pi():
    """(path, None) of the agent CLI, or (None, reason) when it cannot be had."""
    given = os.environ.get("CORVANE_REAL_PI")
    if given:
        if os.access(given, os.X_OK):
            return given, None
        return None, f"CORVANE_REAL_PI={given} is not an executable"
    try:
        r = subprocess.run([FETCH_PI], capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return None, "scripts/fetch-pi took more than 10 minutes (npm registry unreachable?)"
    if r.returncode != 0:
        # Its first line says what failed; npm's own lines follow.
        lines = r.stderr.strip().splitlines()
        return None, lines[0] if lines else f"scripts/fetch-pi failed with status {r.returncode}"
    return r.stdout.strip().splitlines()[-1], None


# ---- /proc ----

def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            s = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    rest = s[s.rindex(b")") + 2:].split()
    return {"state": rest[0].decode(), "ppid": int(rest[1]), "pgid": int(rest[2]), "sid": int(rest[3])}


def process_alive(pid):
    """True while pid exists and is not a zombie. (A process can go between
    the open and the read of its stat file: that read fails with ESRCH.)"""
    st = _stat(pid)
    return st is not None and st["state"] not in ("Z", "X")


def all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def children(pid):
    """Live children of pid (zombies left out)."""
    out = []
    for p in all_pids():
        st = _stat(p)
        if st and st["ppid"] == pid and st["state"] not in ("Z", "X"):
            out.append(p)
    return out


def descendants(pid):
    """Live descendants of pid, any depth, by the parent links of now."""
    by_parent = {}
    for p in all_pids():
        st = _stat(p)
        if st and st["state"] not in ("Z", "X"):
            by_parent.setdefault(st["ppid"], []).append(p)
    out, todo = [], [pid]
    while todo:
        for c in by_parent.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return ""


def marked(mark):
    """Live processes whose environment carries MARK_VAR=mark."""
    needle = f"{MARK_VAR}={mark}".encode()
    out = []
    for p in all_pids():
        if p == os.getpid():
            continue
        try:
            with open(f"/proc/{p}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if needle in env and process_alive(p):
            out.append(p)
    return out


def describe(pids):
    return [f"{p}: {cmdline(p)!r}" for p in pids]


def wait_for(cond, timeout, what, step=0.005):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(step)


# ---- one daemon's world ----

class AgentHome:
    """A throw-away HOME for the agent CLI, configured for the mock model."""

    def __init__(self, root, model_url):
        self.root = root
        self.home = os.path.join(root, "home")
        self.agent_dir = os.path.join(self.home, ".pi", "agent")
        self.work = os.path.join(root, "work")
        self.sessions = os.path.join(root, "sessions")
        for d in (self.home, self.work, self.sessions):
            os.makedirs(d, exist_ok=True)
        mock_model.write_agent_config(self.agent_dir, model_url)
        self.mark = uuid.uuid4().hex

    def env(self):
        return {
            "HOME": self.home,
            "PI_CODING_AGENT_DIR": self.agent_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "PI_OFFLINE": "1",
            "PI_SKIP_VERSION_CHECK": "1",
            "PI_TELEMETRY": "0",
            "NO_COLOR": "1",
            MARK_VAR: self.mark,
        }


class WorkdirDaemon(Daemon):
    """The harness's daemon, started in the agent's working directory (the
    agent CLI keys its saved conversations on it)."""

    def __init__(self, *args, cwd, **kw):
        super().__init__(*args, **kw)
        self.cwd = cwd

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.cwd)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self


class Run:
    """One daemon with the real agent CLI, the API stand-in and the mock model."""

    TOKEN = "r3al-AGENT-t0ken"

    def __init__(self, root, pi, model, resume_session=False, pi_cli_args=None, debug=False):
        self.model = model
        self.home = AgentHome(root, model.base_url)
        self.api = ApiServer(self.TOKEN).start()
        # By default the agent CLI keeps its conversations in this run's
        # sessions folder, told so by pi_cli_args.
        if pi_cli_args is None:
            pi_cli_args = ["--session-dir", self.home.sessions]
        config = {"resume_session": resume_session, "pi_cli_args": pi_cli_args}
        os.makedirs(os.path.join(root, "daemon"), exist_ok=True)
        self.daemon = WorkdirDaemon(pathlib.Path(root, "daemon"), self.api.url, self.TOKEN,
                                    pi_cli_path=pi, env=self.home.env(), config=config,
                                    debug=debug, cwd=self.home.work)
        self.events = []  # every message from the daemon, as (arrival time, object)
        self.user_turns = 0

    def start(self):
        self.daemon.start()
        self.api.wait_connected()
        return self

    @property
    def pid(self):
        return self.daemon.proc.pid

    def agent_pid(self, timeout=TIMEOUT):
        """The agent CLI: the daemon's one child that runs node."""
        def find():
            kids = [p for p in children(self.pid) if os.path.basename(exe(p)).startswith("node")]
            return kids[0] if len(kids) == 1 else None
        return wait_for(find, timeout,
                        lambda: f"the agent CLI as the daemon's child; its children: {describe(children(self.pid))}",
                        step=0.02)

    # ---- API side ----
    def send(self, obj):
        self.api.send(json.dumps(obj))
        return time.monotonic()

    def next_event(self, timeout):
        raw = self.api.recv(timeout=timeout)
        t = time.monotonic()
        obj = json.loads(raw)
        self.events.append((t, obj))
        return t, obj

    def until(self, pred, timeout=TIMEOUT, what="event"):
        """Events up to and including the first for which pred holds."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {timeout} s; last events: "
                                     f"{[summary(o) for _, o in got[-15:]]}")
            try:
                t, obj = self.next_event(left)
            except queue.Empty:
                continue
            got.append((t, obj))
            if pred(obj):
                return got

    def prompt(self, text, timeout=TIMEOUT):
        """Sends a prompt and waits for its agent_end; returns (sent at, events)."""
        self.user_turns += 1
        sent = self.send({"type": "prompt", "content": text})
        return sent, self.until(is_type("agent_end"), timeout, f"agent_end after prompt {text!r}")

    def stop(self, show_log=True):
        """Kills the daemon if it still runs, then any process of this run left
        behind (by its mark), and stops the API stand-in. With show_log the
        daemon's log goes to stdout (pytest shows it for a failed test)."""
        self.daemon.kill()
        if show_log:
            print(f"---- log of the daemon in {self.home.root} ----")
            for line in self.daemon.raw[-60:]:
                print(line.decode("utf-8", "replace")[:400])
        for p in marked(self.home.mark):
            try:
                os.kill(p, 9)
            except ProcessLookupError:
                pass
        self.api.stop()


# ---- events ----

def is_type(t, **fields):
    return lambda o: o.get("type") == t and all(o.get(k) == v for k, v in fields.items())


def delta_type(o):
    return (o.get("assistantMessageEvent") or {}).get("type")


def is_delta(kind):
    return lambda o: o.get("type") == "message_update" and delta_type(o) == kind


def assistant_text(msg):
    return "".join(p.get("text", "") for p in msg.get("content", []) if p.get("type") == "text")


def final_answer(events):
    """The text of the last assistant message_end among (t, event) pairs."""
    ends = [o["message"] for _, o in events
            if o.get("type") == "message_end" and o.get("message", {}).get("role") == "assistant"]
    return assistant_text(ends[-1]) if ends else None


def summary(o):
    t = o.get("type")
    d = delta_type(o)
    return f"{t}/{d}" if d else (f"{t}:{o.get('command')}" if t == "response" else t)
