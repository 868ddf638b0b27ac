#!/usr/bin/python3
"""A fleet of daemons on one machine against one API stand-in.

Starts N daemons (each with its own configuration and a `fake-pi` agent) at
a pace the stand-in can take, waits until all are connected, measures them
idle from /proc, takes the API away for a while, measures the dials that
come back (counted at the stand-in, per second) and how long until every
daemon is connected again, then stops every daemon with SIGTERM and checks
that each exits 0 in time and that nothing of the run is left. Writes
fleet.csv (a row a second), fleet.png (gnuplot), summary.txt and
summary.json in the output directory; exits 1 when a daemon does not come
back, exits early, exits other than 0 on SIGTERM or in time, or leaves a
process behind.

Every process is started here and ended by its pid; each daemon and agent
carries FLEET_RUN=<run id> in its environment, so that a leftover of this
run is found by a scan of /proc and of nothing else. Loopback only; every
phase has a deadline.

Threads: the main thread runs the scenario; one thread reads the stand-in's
output.
"""

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import procfs  # noqa: E402
import report  # noqa: E402

STOP_GRACE = 20.0  # seconds a daemon has to exit after SIGTERM
TASKS_PER_DAEMON = 12  # threads of a daemon (9) and its agent, with room to spare


class Timeout(Exception):
    pass


class ApiStandIn:
    """The stand-in process and what it has told so far."""

    def __init__(self, out, rate, backlog):
        self.lock = threading.Lock()
        self.ticks = []
        self.conns = []  # (t, id)
        self.connected = set()
        self.acks = {}  # command -> the stand-in's ack: its time and counters
        self.port = None
        self.ready = threading.Event()
        self.err = open(os.path.join(out, "api.err"), "wb")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "api.py"), "--rate", str(rate),
                                      "--backlog", str(backlog)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            with self.lock:
                kind = ev["type"]
                if kind == "tick":
                    self.ticks.append(ev)
                elif kind == "conn":
                    self.conns.append((ev["t"], ev["id"]))
                    self.connected.add(ev["id"])
                elif kind == "disc":
                    self.connected.discard(ev["id"])
                elif kind == "ack":
                    self.acks[ev["cmd"]] = ev
                elif kind == "ready":
                    self.port = ev["port"]
                    self.ready.set()

    def command(self, cmd, timeout=5.0):
        """Sends a command; returns the stand-in's ack (time and counters then)."""
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if cmd in self.acks:
                    return self.acks.pop(cmd)
            time.sleep(0.01)
        raise Timeout(f"the API stand-in did not take '{cmd}'")

    def n_connected(self):
        with self.lock:
            return len(self.connected)

    def back_since(self, t):
        """{id: first connection time} of the connections opened after t."""
        first = {}
        with self.lock:
            for tc, i in self.conns:
                if tc >= t and i not in first:
                    first[i] = tc
        return first

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.err.close()


class Fleet:
    def __init__(self, args):
        self.a = args
        self.run_id = f"{os.getpid()}-{int(time.time())}"
        self.marker = f"FLEET_RUN={self.run_id}"
        self.daemons = []  # Popen, index = daemon number
        self.exited_early = {}  # index -> status
        self.failures = []
        self.res = {"daemons": args.daemons, "jitter": args.jitter, "accept_rate": args.accept_rate,
                    "backlog": args.backlog, "outage_s": args.outage,
                    "reconnect_interval_s": args.reconnect_interval or 5,
                    "max_reconnect_interval_s": args.max_reconnect_interval or 60}

    # ---- set-up ----

    def check_room(self):
        in_use, limit = procfs.tasks_in_use()
        need = self.a.daemons * TASKS_PER_DAEMON
        if in_use + need > 0.8 * limit:
            raise SystemExit(f"fleet: {self.a.daemons} daemons need about {need} tasks; {in_use} of the "
                             f"machine's {limit} are in use")
        soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
        if soft != resource.RLIM_INFINITY and soft < in_use + need:
            raise SystemExit(f"fleet: RLIMIT_NPROC {soft} is below the {in_use + need} tasks needed")

    def config(self, i, port):
        cfg = {"api_url": f"ws://127.0.0.1:{port}", "vm_id": f"fleet-{i}", "agent_token": f"fleet-{i}",
               "pi_cli_path": self.a.agent}
        if self.a.jitter:
            cfg["reconnect_jitter"] = self.a.jitter
        if self.a.reconnect_interval:
            cfg["reconnect_interval"] = self.a.reconnect_interval
        if self.a.max_reconnect_interval:
            cfg["max_reconnect_interval"] = self.a.max_reconnect_interval
        path = os.path.join(self.dir, f"{i:05d}.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        return path

    def spawn(self, port):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir, "LANG": "C.UTF-8",
               "FLEET_RUN": self.run_id}
        t0 = time.monotonic()
        pace = self.a.spawn_rate
        for i in range(self.a.daemons):
            due = t0 + i / pace
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            with open(os.path.join(self.dir, f"{i:05d}.log"), "wb") as log:
                self.daemons.append(subprocess.Popen(
                    [self.a.daemon, "-config", self.config(i, port)], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=log, env=env, cwd=self.dir, start_new_session=True))
        return time.monotonic() - t0

    def poll_exits(self):
        for i, p in enumerate(self.daemons):
            if i not in self.exited_early and p.poll() is not None:
                self.exited_early[i] = p.returncode

    def wait_until(self, cond, deadline, step=0.25):
        while time.monotonic() < deadline:
            self.poll_exits()
            if cond():
                return True
            time.sleep(step)
        return cond()

    # ---- measuring ----

    def sample_all(self):
        return {i: procfs.sample(p.pid) for i, p in enumerate(self.daemons)}

    def idle_figures(self, a, b, seconds):
        per = []
        for i, sb in b.items():
            sa = a.get(i)
            if not sa or not sb or sa["start"] != sb["start"]:
                continue
            per.append({"cpu_s": sb["cpu_s"] - sa["cpu_s"],
                        "csw_per_s": (sb["vcsw"] - sa["vcsw"]) / seconds,
                        "ivcsw_per_s": (sb["ivcsw"] - sa["ivcsw"]) / seconds,
                        "rss_kb": sb["rss_kb"], "anon_kb": sb["anon_kb"], "pss_kb": sb["pss_kb"],
                        "threads": sb["threads"], "fds": sb["fds"]})
        return per

    # ---- the run ----

    def run(self):
        a = self.a
        os.makedirs(a.out, exist_ok=True)
        self.dir = os.path.join(a.out, "daemons")
        os.makedirs(self.dir, exist_ok=True)
        self.check_room()
        self.res["load_start"] = os.getloadavg()
        self.api = ApiStandIn(a.out, a.accept_rate, a.backlog)
        if not self.api.ready.wait(10):
            raise Timeout("the API stand-in did not start")
        port = self.api.port

        # All connect.
        t_spawn = time.monotonic()
        self.res["spawn_s"] = self.spawn(port)
        n = a.daemons
        ok = self.wait_until(lambda: self.api.n_connected() == n, time.monotonic() + 60 + 3 * n / a.accept_rate)
        self.res["all_connected_s"] = time.monotonic() - t_spawn if ok else None
        if not ok:
            self.failures.append(f"only {self.api.n_connected()} of {n} daemons connected at start")

        # Idle.
        time.sleep(a.settle)
        s_a = self.sample_all()
        t_a = time.monotonic()
        self.wait_until(lambda: False, t_a + a.idle)
        s_b = self.sample_all()
        idle_s = time.monotonic() - t_a
        self.res["idle_window_s"] = idle_s
        self.res["idle"] = self.idle_figures(s_a, s_b, idle_s)
        kids = procfs.children([p.pid for p in self.daemons])
        agents = [procfs.sample(c) for cs in kids.values() for c in cs]
        self.res["agents"] = [s for s in agents if s]
        self.res["api_idle"] = procfs.sample(self.api.proc.pid)

        # The API goes away and comes back.
        wall_down = time.time()
        snap_down = self.api.command("down")
        time.sleep(a.outage)
        snap_up = self.api.command("up")
        t_down, t_up = snap_down["t"], snap_up["t"]
        self.res["snap_down"], self.res["snap_up"] = snap_down, snap_up
        wall_up = time.time()
        self.res["t_down"], self.res["t_up"] = t_down, t_up
        self.res["wall_down"], self.res["wall_up"] = wall_down, wall_up
        cpu_before = {i: s["cpu_s"] for i, s in s_b.items() if s}
        api_cpu_before = procfs.sample(self.api.proc.pid)

        # Recovery, until every daemon is back (and a tail for the plot) or
        # the run's time is up.
        end = t_up + a.recovery
        back = self.wait_until(lambda: len(self.api.back_since(t_up)) == n, end)
        if back:
            self.wait_until(lambda: False, min(end, time.monotonic() + a.tail))
        first = self.api.back_since(t_up)
        self.res["back"] = {k: v - t_up for k, v in first.items()}
        self.res["not_back"] = sorted(f"fleet-{i}" for i in range(n) if f"fleet-{i}" not in first)
        self.res["connected_at_end"] = self.api.n_connected()
        after = self.sample_all()
        self.res["cpu_outage_and_recovery_s"] = sum(
            s["cpu_s"] - cpu_before[i] for i, s in after.items() if s and i in cpu_before)
        api_after = procfs.sample(self.api.proc.pid)
        if api_cpu_before and api_after:
            self.res["api_cpu_outage_and_recovery_s"] = api_after["cpu_s"] - api_cpu_before["cpu_s"]
        self.res["load_end"] = os.getloadavg()
        self.poll_exits()
        t_end = time.monotonic()

        # Stop.
        self.stop_all()
        with self.api.lock:
            self.res["ticks"] = [t for t in self.api.ticks if t["t"] <= t_end]
        self.api.stop()
        time.sleep(0.5)
        self.res["leftovers"] = self.kill_marked()

    def stop_all(self):
        live = {i: p for i, p in enumerate(self.daemons) if i not in self.exited_early and p.poll() is None}
        t0 = time.monotonic()
        for p in live.values():
            os.kill(p.pid, signal.SIGTERM)
        exits = {}
        deadline = t0 + STOP_GRACE
        while live and time.monotonic() < deadline:
            for i in list(live):
                if live[i].poll() is not None:
                    exits[i] = (live.pop(i).returncode, time.monotonic() - t0)
            time.sleep(0.05)
        for i, p in live.items():
            p.kill()
            p.wait()
            exits[i] = ("killed", None)
        self.res["stop"] = exits

    def kill_marked(self):
        """Ends (by pid) and names every process of this run that is still there."""
        found = []
        for pid in procfs.marked(self.marker):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                os.kill(pid, signal.SIGKILL)
            except OSError:
                continue
            found.append(f"{pid} {cmd}")
        return found

    def cleanup(self):
        """Ends whatever of the run is still running; used on every way out."""
        for p in self.daemons:
            if p.poll() is None:
                p.kill()
                p.wait()
        api = getattr(self, "api", None)
        if api is not None and api.proc.poll() is None:
            api.proc.kill()
            api.proc.wait()
        self.kill_marked()


def main():
    root = os.path.abspath(os.path.join(HERE, "..", ".."))
    p = argparse.ArgumentParser(description="Many daemons, one API: idle cost and reconnect storm.")
    p.add_argument("--daemons", type=int, default=100)
    p.add_argument("--minutes", type=float, default=5,
                   help="idle, outage and recovery together (start-up and stop come on top)")
    p.add_argument("--jitter", type=float, default=0, help="the daemons' reconnect_jitter (0: key left out)")
    p.add_argument("--reconnect-interval", type=int, default=0, help="reconnect_interval (default: the daemon's)")
    p.add_argument("--max-reconnect-interval", type=int, default=0,
                   help="max_reconnect_interval (default: the daemon's)")
    p.add_argument("--accept-rate", type=float, default=100, help="the API's handshakes per second")
    p.add_argument("--backlog", type=int, default=128, help="dials that may wait at the API for a handshake")
    p.add_argument("--outage", type=float, default=10, help="seconds the API is away")
    p.add_argument("--spawn-rate", type=float, default=0, help="daemons started per second (default: 0.8 x accept rate)")
    p.add_argument("--build", default=os.path.join(root, "build", "release"))
    p.add_argument("--out", default=None, help="output directory (default: a new one under /tmp)")
    args = p.parse_args()
    args.daemon = os.path.join(args.build, "src", "corvane-agent")
    args.agent = os.path.join(args.build, "tests", "fakes", "fake-pi")
    for f in (args.daemon, args.agent):
        if not os.access(f, os.X_OK):
            sys.exit(f"fleet: {f} is not built")
    if args.daemons < 1 or not 0 <= args.jitter <= 1 or args.accept_rate <= 0:
        sys.exit("fleet: --daemons must be at least 1, --jitter within 0..1, --accept-rate above 0")
    if not args.spawn_rate:
        args.spawn_rate = 0.8 * args.accept_rate
    total = args.minutes * 60
    args.settle = 5.0
    args.idle = min(60.0, max(10.0, total / 5))
    args.recovery = total - args.idle - args.outage
    args.tail = 10.0
    max_back = (args.max_reconnect_interval or 60) + 10
    if args.recovery < 20:
        sys.exit("fleet: --minutes leaves less than 20 s to watch the recovery")
    if args.out is None:
        args.out = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                time.strftime("corvane-fleet-%Y%m%d-%H%M%S") + f"-n{args.daemons}-j{args.jitter:g}")
    args.out = os.path.abspath(args.out)
    print(f"fleet: output in {args.out}", flush=True)

    fleet = Fleet(args)
    # A bound on the whole run: start-up, the scenario, the stop, with room.
    budget = 60 + 3 * args.daemons / args.accept_rate + args.daemons / args.spawn_rate + total + STOP_GRACE + 60

    def on_alarm(signum, frame):
        raise Timeout(f"the run took longer than its bound of {budget:.0f} s")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(1))
    signal.alarm(int(budget))
    try:
        fleet.run()
    except Timeout as e:
        fleet.failures.append(str(e))
    finally:
        signal.alarm(0)
        fleet.cleanup()
    fleet.res["build"] = args.build
    fleet.res["commit"] = subprocess.run(["git", "-C", root, "describe", "--always", "--dirty"],
                                         capture_output=True, text=True).stdout.strip()
    fleet.res["exited_early"] = fleet.exited_early
    fleet.res["failures"] = fleet.failures
    fleet.res["max_back_s"] = max_back
    ok = report.write(args.out, fleet.res, fleet.dir)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
