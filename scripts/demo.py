"""Runs corvane-agent against tools/corvane-devapi; see scripts/demo.

With --web the stand-in also serves its console page (the address is printed)
and follows the daemon's log, written to build/release/demo/daemon.log; the
demo then runs until Ctrl-C or SIGTERM.
"""

import argparse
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
BUILD = os.path.join(ROOT, "build", "release")
DAEMON = os.path.join(BUILD, "src", "corvane-agent")
FAKE_PI = os.path.join(BUILD, "tests", "fakes", "fake-pi")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_on_sigterm(_signo, _frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(prog="scripts/demo", description="Runs the daemon against the API stand-in.")
    ap.add_argument("--web", action="store_true",
                    help="serve the console page on loopback and print its address; run until Ctrl-C")
    opts = ap.parse_args()
    # SIGTERM ends the demo as Ctrl-C does, through the clean-up below.
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    workdir = os.path.join(BUILD, "demo")
    os.makedirs(workdir, exist_ok=True)
    port = free_port()
    token = secrets.token_hex(16)
    agent = shutil.which("pi") or FAKE_PI
    config = os.path.join(workdir, "config.json")
    with open(config, "w") as f:
        f.write('{"api_url": "ws://127.0.0.1:%d", "vm_id": "demo-vm", "agent_token": "%s",\n'
                ' "reconnect_interval": 1, "pi_cli_path": "%s"}\n' % (port, token, agent))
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
    api = subprocess.Popen(api_args, stdin=None if interactive else subprocess.PIPE, text=True)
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

    daemon = subprocess.Popen([DAEMON, "-config", config], stderr=subprocess.PIPE, text=True)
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
            for line, pause in (("Hello from the Corvane demo", 1.5), ("/new_session", 1.0)):
                print(f"demo: API sends {line!r}", file=sys.stderr, flush=True)
                api.stdin.write(line + "\n")
                api.stdin.flush()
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
    print(f"demo: corvane-agent exited with status {status}", file=sys.stderr)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
