#!/usr/bin/python3
"""What the daemon loses behind a load balancer, and how loudly it says so.

  gap         HAProxy with a 10 s idle timeout (timeout client/server 10s, no
              tunnel timeout) in front of the API stand-in, the daemon with
              its default ping (30 s) and back-off (5 s); the agent is quiet
              12 s after a prompt (HAProxy cuts the connection at 10 s), then
              answers 240 lines over 3 s, inside the back-off. Lines that
              reach the API, with hold_while_disconnected 0 and 60.
  slowreader  the API stand-in (Python's websockets, which reads about
              150,000 small messages a second here) while the agent prints
              200,000 lines of 45 bytes a second for 20 s into the smallest
              send buffer (65,600 bytes): gap notices and drop log lines, the
              most in one second, and whether the delivered lines and the
              notices' counts add up to what was printed.

Everything on loopback; HAProxy runs in the foreground with its own
configuration in a temporary directory and is stopped by its pid. Every
loop is bounded in time.

  /usr/bin/python3 bench/proxy_bench.py --build build/release [--binary OTHER] [--only gap,slowreader]

--binary measures another build of corvane-agent (an older one, say) with
the same stand-ins; an older build ignores the keys it does not know.
"""

import argparse
import collections
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import pathlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import ApiServer, Daemon  # noqa: E402

TOKEN = "bench-token"

PACED_AGENT = r'''#!/usr/bin/python3
import json, os, sys, time
out = sys.stdout
for raw in sys.stdin.buffer:
    try:
        words = json.loads(raw).get("message", "").split()
    except ValueError:
        continue
    if words[:1] != ["paced"]:
        continue
    wait_for, n, size, rate = words[1], int(words[2]), int(words[3]), float(words[4])
    while wait_for != "-" and not os.path.exists(wait_for):
        time.sleep(0.005)
    # In groups of up to 100 lines, one write each, on the pace asked.
    group = max(1, min(100, int(rate / 100)))
    start = time.monotonic()
    for i in range(0, n, group):
        d = start + i / rate - time.monotonic()
        if d > 0:
            time.sleep(d)
        out.write("".join(json.dumps({"type": "tick", "seq": j, "pad": "p" * size}) + "\n"
                          for j in range(i, min(n, i + group))))
        out.flush()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prompt(content):
    return json.dumps({"type": "prompt", "content": content})


def write_agent(tmp):
    path = tmp / "paced_agent.py"
    path.write_text(PACED_AGENT)
    path.chmod(0o755)
    return str(path)


def haproxy(tmp, api_port, timeout):
    port = free_port()
    cfg = tmp / "haproxy.cfg"
    cfg.write_text(f"""
global
    maxconn 64
defaults
    mode http
    timeout connect 2s
    timeout client {timeout}
    timeout server {timeout}
frontend fe
    bind 127.0.0.1:{port}
    default_backend api
backend api
    server api 127.0.0.1:{api_port}
""")
    log = open(tmp / "haproxy.log", "ab")
    proc = subprocess.Popen([shutil.which("haproxy", path="/usr/sbin:/usr/bin"), "-f", str(cfg), "-db"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.02)
    proc.kill()
    raise SystemExit("haproxy did not start")


def run_gap(binary, hold):
    with tempfile.TemporaryDirectory(prefix="proxy-bench-") as t:
        tmp = pathlib.Path(t)
        api = ApiServer(TOKEN).start()
        proc, port = haproxy(tmp, api.port, "10s")
        d = None
        try:
            go = tmp / "go"
            d = Daemon(tmp, f"ws://127.0.0.1:{port}", TOKEN, pi_cli_path=write_agent(tmp),
                       reconnect=5, max_reconnect=60, binary=binary,
                       config={"hold_while_disconnected": hold}).start()
            deadline = time.monotonic() + 15
            while api.conn is None and time.monotonic() < deadline:
                time.sleep(0.01)
            api.send(prompt(f"paced {go} 240 10 80"))
            time.sleep(12)  # quiet: HAProxy cuts the connection at 10 s
            go.touch()
            got, deadline = set(), time.monotonic() + 20
            while len(got) < 240 and time.monotonic() < deadline:
                try:
                    msg = json.loads(api.recv(timeout=0.5))
                except Exception:
                    continue
                if msg.get("type") == "tick":
                    got.add(msg["seq"])
            cuts = len(d.find("Connection failed"))
            return len(got), cuts
        finally:
            if d is not None:
                d.kill()
            proc.terminate()
            proc.wait(10)
            api.stop()


# ---- the slow reader ----

def run_slowreader(binary, seconds=20, rate=200000, size=10):
    """The API stand-in (Python's websockets, about 150 000 small messages a
    second here) reads slower than the agent prints `rate` lines a second."""
    with tempfile.TemporaryDirectory(prefix="proxy-bench-") as t:
        tmp = pathlib.Path(t)
        api = ApiServer(TOKEN).start()
        d = Daemon(tmp, api.url, TOKEN, pi_cli_path=write_agent(tmp), binary=binary,
                   config={"send_buffer_bytes": 65600, "max_line_bytes": 65536}).start()
        try:
            api.wait_connected()
            time.sleep(0.3)
            n = int(seconds * rate)
            api.send(prompt(f"paced - {n} {size} {rate}"))
            start = time.monotonic()
            ticks, notices = 0, []  # notices as (seconds since start, count)
            while time.monotonic() < start + 2 * seconds and ticks + sum(c for _, c in notices) < n:
                try:
                    raw = api.recv(timeout=1)
                except Exception:  # queue.Empty
                    continue
                if b'"tick"' in raw:
                    ticks += 1
                elif b'"agent_error"' in raw:
                    notices.append((time.monotonic() - start, int(json.loads(raw)["message"].split()[1])))
            time.sleep(1.5)  # the last summary line
            with d._cv:
                lines = list(d.lines)
            drop_logs = [l for l in lines if l.get("msg") in ("Dropped agent output lines", "Output handler error")]
            return {
                "printed": n,
                "delivered": ticks,
                "noticed": sum(c for _, c in notices),
                "logged": sum(int(l["count"]) for l in drop_logs if "count" in l),
                "notices": len(notices),
                "most_notices_in_a_second": max(collections.Counter(int(t) for t, _ in notices).values(), default=0),
                "drop_log_lines": len(drop_logs),
                "most_log_lines_in_a_second": max(collections.Counter(l.get("time") for l in drop_logs).values(),
                                                  default=0),
                "seconds": seconds,
            }
        finally:
            d.kill()
            api.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--binary", help="another corvane-agent to measure")
    ap.add_argument("--only", default="gap,slowreader")
    a = ap.parse_args()
    binary = a.binary or os.path.join(a.build, "src", "corvane-agent")
    os.environ.setdefault("FAKE_PI", "/bin/false")  # the harness wants it; each run names its agent
    only = a.only.split(",")
    if "gap" in only:
        for hold in (0, 60):
            delivered, cuts = run_gap(binary, hold)
            print(f"gap hold_while_disconnected={hold}: {delivered}/240 lines delivered, "
                  f"{240 - delivered} lost, {cuts} connection(s) cut", flush=True)
    if "slowreader" in only:
        r = run_slowreader(binary)
        s = r["seconds"]
        print(f"slowreader: printed {r['printed']}, delivered {r['delivered']}, told in notices {r['noticed']} "
              f"(together {r['delivered'] + r['noticed']}), counted in the log {r['logged']}; "
              f"{r['notices']} notices in {s} s (at most {r['most_notices_in_a_second']} arriving in one second), "
              f"{r['drop_log_lines']} drop log lines (at most {r['most_log_lines_in_a_second']} in one second)",
              flush=True)


if __name__ == "__main__":
    main()
