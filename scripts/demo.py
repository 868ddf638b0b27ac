"""Runs corvane-agent against tools/corvane-devapi; see scripts/demo.

With --web the stand-in also serves its console page (the address is printed)
and follows the daemon's log, written to build/demo/demo/daemon.log; the
demo then runs until Ctrl-C or SIGTERM.

With --real-pi the agent is the real agent CLI installed by scripts/fetch-pi
(from the npm registry, once), run offline with a HOME of its own under
build/demo/demo/ and pointed at tests/realagent/mock_model.py, a scripted
model on loopback: a prompt `__slow N SECONDS` streams N words slowly (time
to press abort), `__bash COMMAND` has the agent run a bash tool, anything
else is answered "reply N: ..." where N counts the user turns the model got,
so a conversation that carries on after an abort shows it. The daemon runs
with resume_session on. Without a terminal a scripted session shows an abort
mid-answer and the prompt after it.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "demo")
DAEMON = os.path.join(BUILD, "src", "corvane-agent")
FAKE_PI = os.path.join(BUILD, "tests", "fakes", "fake-pi")
FETCH_PI = os.path.join(ROOT, "scripts", "fetch-pi")
MOCK_MODEL = os.path.join(ROOT, "tests", "realagent", "mock_model.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_on_sigterm(_signo, _frame):
    raise KeyboardInterrupt


def api_send(api, line):
    print(f"demo: API sends {line!r}", file=sys.stderr, flush=True)
    api.stdin.write(line + "\n")
    api.stdin.flush()


def real_pi_setup(workdir):
    """Installs the agent CLI (once), starts the mock model, and lays out the
    agent's HOME. Returns (pi, model process, daemon env, daemon cwd), or
    (None, ...) after saying why not."""
    got = subprocess.run([FETCH_PI], stdout=subprocess.PIPE, text=True)
    if got.returncode != 0:
        print("demo: --real-pi needs the agent CLI; scripts/fetch-pi failed (see above)", file=sys.stderr)
        return None, None, None, None
    pi = got.stdout.strip().splitlines()[-1]
    home = os.path.join(workdir, "pi-home")
    agent_dir = os.path.join(home, ".pi", "agent")
    work = os.path.join(workdir, "pi-work")
    os.makedirs(work, exist_ok=True)
    model = subprocess.Popen([sys.executable, MOCK_MODEL, "--port", "0", "--agent-dir", agent_dir],
                             stdout=subprocess.PIPE, text=True)
    port = json.loads(model.stdout.readline())["port"]
    env = dict(os.environ, HOME=home, PI_CODING_AGENT_DIR=agent_dir, PI_OFFLINE="1",
               PI_SKIP_VERSION_CHECK="1", PI_TELEMETRY="0")
    print(f"demo: real agent CLI {pi}, mock model on http://127.0.0.1:{port}/v1, agent HOME {home};"
          " prompts: __slow N SECONDS, __bash COMMAND, or any text", file=sys.stderr, flush=True)
    return pi, model, env, work


class EventWatch:
    """Relays the stand-in's output and notes the agent's events in it."""

    def __init__(self, stream):
        self._cv = threading.Condition()
        self._events = []  # guarded by _cv
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            # A streamed answer repeats the whole message on every update:
            # show each line's start only.
            sys.stdout.write(line if len(line) <= 160 else line[:157] + "...\n")
            sys.stdout.flush()
            try:
                msg = json.loads(line[3:]) if line.startswith("<- {") else None
            except ValueError:
                msg = None
            if isinstance(msg, dict):
                with self._cv:
                    self._events.append(msg)
                    self._cv.notify_all()

    def mark(self):
        with self._cv:
            return len(self._events)

    def wait(self, pred, start, timeout):
        """The first event from index start that pred holds for, or None."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for msg in self._events[start:]:
                    if pred(msg):
                        return msg
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)


def scripted_real_pi(api, events):
    """An answer, an abort while the next one streams, then a prompt that
    shows the conversation carried on."""
    def answer(text):
        mark = events.mark()
        api_send(api, text)
        end = events.wait(lambda m: m.get("type") == "agent_end", mark, 60)
        final = [m for m in (end or {}).get("messages", []) if m.get("role") == "assistant"]
        said = "".join(p.get("text", "") for p in final[-1].get("content", [])) if final else None
        print(f"demo: the agent answered {said!r}" if end else "demo: no answer within 60 s",
              file=sys.stderr, flush=True)
        return said or ""

    answer("Hello from the Corvane demo")
    mark = events.mark()
    api_send(api, "__slow 200 0.05")
    events.wait(lambda m: m.get("type") == "message_update", mark, 30)
    mark = events.mark()
    api_send(api, "/abort")
    got = events.wait(lambda m: m.get("type") == "response" and m.get("command") == "abort", mark, 10)
    print(f"demo: abort answered: {got}", file=sys.stderr, flush=True)
    said = answer("What did I say first?")
    if said.startswith("reply 3:"):
        print("demo: the model got all three user turns: the conversation carried on over the abort",
              file=sys.stderr, flush=True)
    else:
        print("demo: the conversation did not carry on over the abort", file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser(prog="scripts/demo", description="Runs the daemon against the API stand-in.")
    ap.add_argument("--web", action="store_true",
                    help="serve the console page on loopback and print its address; run until Ctrl-C")
    ap.add_argument("--real-pi", action="store_true",
                    help="run the real agent CLI (scripts/fetch-pi installs it) against a mock model on loopback")
    opts = ap.parse_args()
    # SIGTERM ends the demo as Ctrl-C does, through the clean-up below.
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    workdir = os.path.join(BUILD, "demo")
    os.makedirs(workdir, exist_ok=True)
    port = free_port()
    token = secrets.token_hex(16)
    model = None
    daemon_env, daemon_cwd = None, None
    settings = {"api_url": f"ws://127.0.0.1:{port}", "vm_id": "demo-vm", "agent_token": token,
                "reconnect_interval": 1}
    if opts.real_pi:
        agent, model, daemon_env, daemon_cwd = real_pi_setup(workdir)
        if agent is None:
            return 1
        settings["resume_session"] = True
    else:
        agent = shutil.which("pi") or FAKE_PI
    settings["pi_cli_path"] = agent
    config = os.path.join(workdir, "config.json")
    with open(config, "w") as f:
        json.dump(settings, f, indent=1)
    os.chmod(config, 0o600)
    interactive = sys.stdin.isatty()
    print(f"demo: agent CLI {agent}; API stand-in on ws://127.0.0.1:{port}", file=sys.stderr, flush=True)

    api_args = [sys.executable, os.path.join(ROOT, "tools", "corvane-devapi"), "--port", str(port),
                "--token", token]
    log_file = None
    if opts.web:
        log_path = os.path.join(workdir, "daemon.log")
        log_file = open(log_path, "w", buffering=1)
        api_args += ["--web", "--daemon-log", log_path]
    # A scripted session with the real agent watches the stand-in's output
    # for the agent's events (it waits for answers instead of fixed pauses).
    watch = opts.real_pi and not interactive
    api = subprocess.Popen(api_args, stdin=None if interactive else subprocess.PIPE,
                           stdout=subprocess.PIPE if watch else None, text=True)
    events = EventWatch(api.stdout) if watch else None
    # Let the stand-in listen first (the daemon would retry anyway).
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and api.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    connected = threading.Event()

    def relay(stream):
        for line in stream:
            sys.stderr.write(line)
            sys.stderr.flush()
            if log_file is not None:
                log_file.write(line)
            if "Connected to API" in line:
                connected.set()

    daemon = subprocess.Popen([DAEMON, "-config", config], stderr=subprocess.PIPE, text=True,
                              env=daemon_env, cwd=daemon_cwd)
    relay_thread = threading.Thread(target=relay, args=(daemon.stderr,), daemon=True)
    relay_thread.start()

    try:
        if opts.web:
            if not connected.wait(15):
                print("demo: the daemon did not connect within 15 s", file=sys.stderr)
                return 1
            print(f"demo: console at http://127.0.0.1:{port}/ (open it in a browser on this machine;"
                  " Ctrl-C ends the demo)", file=sys.stderr, flush=True)
        if interactive:
            api.wait()
        else:
            if not connected.wait(15):
                print("demo: the daemon did not connect within 15 s", file=sys.stderr)
                return 1
            if events is not None:
                scripted_real_pi(api, events)
            else:
                for line, pause in (("Hello from the Corvane demo", 1.5), ("/new_session", 1.0)):
                    api_send(api, line)
                    time.sleep(pause)
            if opts.web:
                api.wait()
    except KeyboardInterrupt:
        pass
    finally:
        if daemon.poll() is None:
            print("demo: stopping the daemon with SIGTERM", file=sys.stderr, flush=True)
            daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(timeout=15)
        relay_thread.join(timeout=2)
        if api.poll() is None:
            if api.stdin:
                api.stdin.close()
            api.terminate()
            api.wait(timeout=5)
        if model is not None:
            model.terminate()
            model.wait(timeout=5)
    print(f"demo: corvane-agent exited with status {status}", file=sys.stderr)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
