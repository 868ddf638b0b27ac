#!/usr/bin/python3
"""Soak run of corvane-agent: faults on a seeded schedule, every line accounted for.

Runs the built daemon against the soak's API (chaosapi.py) and agent
(agent.py) on loopback for --minutes, while three schedules drawn from
--seed inject faults:

  API       RST, FIN, close with each code, paused reads (slow consumer),
            a slow link (reads at 100-500 KB/s while 1 MB lines go out), a
            strict API (close 1007 on text that is not UTF-8), no reads
            and no pongs (half-open; the daemon's write or read deadline
            ends it), restart on the same port, upgrade refused (503) for a while
  agent     SIGKILL (also in the middle of a line), exit by itself, stalled
            output, floods, long lines, invalid UTF-8, deep JSON
  operator  SIGTERM to the daemon, then a new start

and the API keeps sending prompts, steers, aborts and new_session. The first
round of each schedule runs every fault once, in a shuffled order; after
that faults are drawn at random. Faults stop 15 s before the end; the daemon
is then stopped with SIGTERM and the books are closed (see ledger.py).

Every second the daemon's RSS, open descriptors and threads are read from
/proc/<pid>; every 10 s a row goes to soak.csv. At the end: summary.json,
summary.txt and soak.png in the output directory, and exit status 0 only
when no line went missing unexplained, nothing grew, nothing crashed and no
sanitizer spoke.
"""

import argparse
import asyncio
import csv
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from chaosapi import ChaosAPI  # noqa: E402
import ledger as L  # noqa: E402

TOKEN = "soak-token-7f3a"
RECONNECT, MAX_RECONNECT = 1, 4  # seconds, in the daemon's configuration
PING_PERIOD, READ_DEADLINE = 30, 60  # the daemon's fixed values


def socket_inq(conn):
    """Bytes the API's kernel holds unread on conn's socket (-1 if unknown)."""
    try:
        sock = conn.writer.get_extra_info("socket")
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
    except (OSError, AttributeError, ValueError):
        return -1
CLOSE_CODES = [None, 1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014,
               3000, 4000, 4999, 1005, 2000]  # the last two are not valid on the wire
SANITIZER_WORDS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:",
                   "UndefinedBehaviorSanitizer")
API_FAULTS = ["rst", "fin", "close_each", "pause_reads", "slow_link", "strict_utf8", "half_open", "restart",
              "refuse", "operator"]
AGENT_FAULTS = ["sigkill", "midline", "exit", "stall", "flood", "long", "badutf8", "deep", "noread"]

# Growth tolerances of the trend test (medians of the first and last thirds
# of a daemon run after its warm-up).
WARMUP_S = 30
RSS_REL, RSS_ABS_KB = 0.25, 4096
FD_ABS, THREAD_ABS = 2, 2
# A reconnect may take this much longer than the back-off allows.
EXCESS_LIMIT_S = 5.0
# Allowance for a line's trip through the daemon (print time order versus
# the two output readers) when windows are drawn around a failure; the
# sanitizer builds are several times slower.
SLACK_S = {"release": 2.0, "asan": 5.0, "tsan": 10.0}


class Run:
    """One start of the daemon."""

    def __init__(self, idx, proc, log_path):
        self.idx = idx
        self.proc = proc
        self.pid = proc.pid
        self.start = time.time()
        self.exit = None
        self.status = None
        self.stop_requested = False
        self.log_path = log_path
        self.drops = []  # (time, kind, cause, count)
        self.reconnect_logs = []  # times of "Reconnecting after backoff"
        self.connected_logs = 0
        self.sanitizer = []
        self.errors = {}  # error-level msg -> count
        self.samples = []  # (t, rss_kb, fds, threads)


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.out = args.out
        self.agent_dir = os.path.join(self.out, "agent")
        os.makedirs(os.path.join(self.agent_dir, "agents"), exist_ok=True)
        self.ledger = L.Ledger()
        self.rec_offsets = {}
        self.rec_done = set()  # incarnations whose record is complete
        self.runs = []
        self.run = None
        self.api = ChaosAPI(TOKEN, self.on_message, self.on_connect, self.on_conn_end,
                            lambda: self.run.idx if self.run else 0)
        self.t0 = time.time()
        self.end_at = self.t0 + args.minutes * 60
        self.faults_until = self.end_at - 15
        self.fault_log = []  # (time, track, fault, detail)
        self.unavailable = []  # (start, end) when the API could not be reached
        self.half_open = []  # (start, end of that connection, seconds)
        self.invalid_utf8 = []  # connections a strict API failed with 1007
        self.crashes = []
        self.hangs = []
        self.orphans = []
        self.killed_pids = set()
        self.sent = {"prompt": 0, "steer": 0, "abort": 0, "abort_bash": 0, "new_session": 0, "directive": 0}
        self.csv_rows = []
        self.stopping = False
        self.slack = SLACK_S.get(args.build, 10.0)

    # ---- the API's callbacks ----
    def on_message(self, conn, payload):
        self.ledger.add_message(payload, conn.idx, time.time())

    def on_connect(self, conn):
        pass

    def on_conn_end(self, conn):
        pass

    def note(self, track, fault, detail=""):
        t = time.time()
        self.fault_log.append((round(t - self.t0, 3), track, fault, detail))
        if self.args.verbose:
            print(f"[{t - self.t0:7.1f}s] {track:8} {fault} {detail}", flush=True)

    # ---- the daemon ----
    def write_config(self):
        path = os.path.join(self.out, "config.json")
        with open(path, "w") as f:
            json.dump({"api_url": f"ws://127.0.0.1:{self.api.port}", "vm_id": "soak",
                       "agent_token": TOKEN, "reconnect_interval": RECONNECT,
                       "max_reconnect_interval": MAX_RECONNECT,
                       # A small queue, so that a slow API fills it now and then.
                       "send_buffer_bytes": self.args.send_buffer_bytes,
                       # 1 MiB: some of the long lines are skipped ("line too long").
                       "max_line_bytes": 1 << 20,
                       "pi_cli_path": os.path.join(HERE, "agent")}, f)
        return path

    async def start_daemon(self):
        idx = len(self.runs) + 1
        log_path = os.path.join(self.out, f"daemon-{idx}.log")
        env = dict(os.environ, SOAK_AGENT_DIR=self.agent_dir, SOAK_AGENT_RATE=str(self.args.agent_rate))
        env.setdefault("TSAN_OPTIONS", "halt_on_error=1 exitcode=66 second_deadlock_stack=1")
        env.setdefault("ASAN_OPTIONS", "halt_on_error=1 exitcode=66 detect_leaks=0")
        env.setdefault("UBSAN_OPTIONS", "halt_on_error=1 exitcode=66 print_stacktrace=1")
        proc = await asyncio.create_subprocess_exec(
            self.args.daemon, "-config", self.config, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, limit=1 << 20)
        run = Run(idx, proc, log_path)
        self.runs.append(run)
        self.run = run
        asyncio.get_running_loop().create_task(self.read_log(run))
        asyncio.get_running_loop().create_task(self.watch(run))
        return run

    async def read_log(self, run):
        with open(run.log_path, "wb") as f:
            while True:
                try:
                    raw = await run.proc.stderr.readline()
                except ValueError:  # a line over the limit: keep going
                    continue
                if not raw:
                    break
                now = time.time()
                f.write(b"%.6f " % now + raw)
                text = raw.decode("utf-8", "replace")
                if any(w in text for w in SANITIZER_WORDS):
                    run.sanitizer.append(text.rstrip()[:500])
                if "msg=" not in text:
                    continue
                fields = L.parse_log_line(text)
                ev = L.drop_event(fields)
                if ev is not None:
                    run.drops.append((now,) + ev)
                msg = fields.get("msg", "")
                if msg == "Reconnecting after backoff":
                    run.reconnect_logs.append(now)
                elif msg == "Connected to API":
                    run.connected_logs += 1
                if fields.get("level") == "error":
                    run.errors[msg] = run.errors.get(msg, 0) + 1

    async def watch(self, run):
        status = await run.proc.wait()
        run.exit = time.time()
        run.status = status
        if not run.stop_requested:
            self.crashes.append({"run": run.idx, "status": status, "at_s": round(run.exit - self.t0, 1)})
            self.note("daemon", "unexpected exit", f"status {status}")
        await asyncio.sleep(0.5)
        self.check_orphans(run)
        if not run.stop_requested and not self.stopping:
            await asyncio.sleep(1.0)
            if self.run is run:
                await self.start_daemon()

    def check_orphans(self, run):
        """No agent of an ended run may outlive it."""
        self.ingest_records()
        for s in self.ledger.incs.values():
            if s.ppid == run.pid and s.pid and alive(s.pid) and parent_of(s.pid) in (1, None):
                self.orphans.append({"run": run.idx, "pid": s.pid})
                try:
                    os.kill(s.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    async def stop_daemon(self, run, why):
        run.stop_requested = True
        try:
            run.proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            await asyncio.wait_for(asyncio.shield(run.proc.wait()), 20)
        except asyncio.TimeoutError:
            self.hangs.append({"run": run.idx, "what": f"no exit 20 s after SIGTERM ({why})"})
            run.proc.kill()
            await run.proc.wait()
        while run.exit is None:
            await asyncio.sleep(0.05)
        if run.status != 0:
            self.crashes.append({"run": run.idx, "status": run.status, "at_s": round(run.exit - self.t0, 1),
                                 "what": "exit status after SIGTERM"})

    # ---- the agent's records ----
    def ingest_records(self):
        d = os.path.join(self.agent_dir, "agents")
        for name in os.listdir(d):
            if not name.endswith(".rec"):
                continue
            inc = name[:-4]
            if inc in self.rec_done:
                continue
            # An agent found dead before the read has nothing more to add.
            known = self.ledger.incs.get(inc)
            dead = known is not None and known.pid is not None and not alive(known.pid)
            path = os.path.join(d, name)
            off = self.rec_offsets.get(inc, 0)
            try:
                with open(path, "rb") as f:
                    f.seek(off)
                    data = f.read()
            except FileNotFoundError:
                continue
            if dead:
                self.rec_done.add(inc)
            end = data.rfind(b"\n")
            if end < 0:
                continue
            self.rec_offsets[inc] = off + end + 1
            for line in data[:end].split(b"\n"):
                self.ledger.add_record(inc, line.decode())

    def current_agent(self):
        """(pid, inc) of the running agent of the current run, or None."""
        try:
            with open(os.path.join(self.agent_dir, "agent.pid")) as f:
                pid, inc = f.read().split()
            pid = int(pid)
        except (FileNotFoundError, ValueError):
            return None
        if self.run is None or not alive(pid) or parent_of(pid) != self.run.pid:
            return None
        return pid, inc

    # ---- the schedules ----
    def send(self, obj, kind):
        conn = self.api.conn
        if conn is None:
            return False
        if conn.send_text(json.dumps(obj)):
            self.sent[kind] += 1
            return True
        return False

    async def prompter(self):
        n = 0
        while time.time() < self.end_at - 8:
            await asyncio.sleep(self.rng.uniform(0.2, 1.0))
            n += 1
            r = self.rng.random()
            if r < 0.6:
                self.send({"type": "prompt", "content": f"p{n} tell me something"}, "prompt")
            elif r < 0.75:
                self.send({"type": "steer", "content": f"s{n} shorter"}, "steer")
            elif r < 0.83:
                self.send({"type": "abort"}, "abort")
            elif r < 0.9:
                self.send({"type": "abort_bash"}, "abort_bash")
            else:
                self.send({"type": "new_session"}, "new_session")

    def rounds(self, kinds, rng):
        """Every fault once in a shuffled order (the operator's restart last,
        so the first run of the daemon is long enough for a trend), then
        drawn at random: one close code at a time, the operator's restart and
        the half-open connection (a minute each) less often."""
        first = [k for k in kinds if k != "operator"]
        rng.shuffle(first)
        yield from first + [k for k in kinds if k == "operator"]
        later = ["close" if k == "close_each" else k for k in kinds]
        if len(later) == 1:
            later.append(later[0])
        weights = [{"operator": 0.1, "half_open": 0.5}.get(k, 1.0) for k in later]
        while True:
            yield rng.choices(later, weights)[0]

    async def api_schedule(self):
        rng = random.Random(self.rng.random())
        kinds = [k for k in API_FAULTS if not self.args.faults or k in self.args.faults]
        if not kinds:
            return
        for fault in self.rounds(kinds, rng):
            await asyncio.sleep(rng.uniform(3, 8))
            if fault in ("rst", "fin", "close", "pause_reads", "slow_link", "strict_utf8", "half_open"):
                await self.wait_connected(20)
            if time.time() >= self.faults_until:
                return
            await self.api_fault(fault, rng)

    async def agent_schedule(self):
        rng = random.Random(self.rng.random())
        kinds = [k for k in AGENT_FAULTS if not self.args.faults or k in self.args.faults]
        if not kinds:
            return
        for fault in self.rounds(kinds, rng):
            await asyncio.sleep(rng.uniform(1.5, 5))
            # A fault that needs the connection or a live agent waits for them.
            for _ in range(20):
                if time.time() >= self.faults_until:
                    return
                if await self.agent_fault(fault, rng):
                    break
                await asyncio.sleep(0.5)

    async def wait_connected(self, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.api.conn is not None:
                return self.api.conn
            await asyncio.sleep(0.05)
        return None

    async def api_fault(self, fault, rng):
        conn = self.api.conn
        if fault == "rst" and conn:
            self.note("api", "rst", f"conn {conn.idx}")
            conn.reset()
        elif fault == "fin" and conn:
            self.note("api", "fin", f"conn {conn.idx}")
            conn.half_close()
        elif fault == "close_each" or (fault == "close" and conn):
            codes = list(CLOSE_CODES) if fault == "close_each" else [rng.choice(CLOSE_CODES)]
            for code in codes:
                c = await self.wait_connected(15)
                if c is None or time.time() >= self.faults_until:
                    break
                self.note("api", "close", f"conn {c.idx} code {code}")
                c.close_with(code)
                while c.open:
                    await asyncio.sleep(0.05)
                await asyncio.sleep(0.3)
        elif fault == "pause_reads" and conn:
            secs = rng.uniform(2, 14)
            self.note("api", "pause_reads", f"conn {conn.idx} {secs:.1f}s")
            conn.reading.clear()
            if rng.random() < 0.5:
                # The agent floods meanwhile: 80 MB, more than the daemon's
                # default queue and the socket buffers hold.
                words = "flood 20000 4000 o"
                if self.send({"type": "prompt", "content": "__soak " + words}, "directive"):
                    self.note("agent", "flood", words + " (reads paused)")
            await asyncio.sleep(secs)
            conn.reading.set()
        elif fault == "slow_link" and conn:
            # The API reads at 100-500 KB/s while the agent prints a few
            # lines of 1 MB (the daemon's line limit): each takes seconds,
            # many times the write deadline, and must arrive once.
            secs = rng.uniform(5, 20)
            rate = rng.choice([100_000, 200_000, 500_000])
            self.note("api", "slow_link", f"conn {conn.idx} {rate // 1000} KB/s {secs:.1f}s")
            conn.read_rate = rate
            words = "flood 4 1000000 o"
            if self.send({"type": "prompt", "content": "__soak " + words}, "directive"):
                self.note("agent", "flood", words + " (slow link)")
            await asyncio.sleep(secs)
            conn.read_rate = None
        elif fault == "strict_utf8" and conn:
            # The API fails the connection on a text message that is not
            # UTF-8 while the agent prints typed and plain lines with bytes
            # that are not: none may reach it.
            secs = rng.uniform(5, 15)
            self.note("api", "strict_utf8", f"conn {conn.idx} {secs:.1f}s")
            conn.strict_utf8 = True
            for words in ("badtyped 20", "badutf8 20"):
                if self.send({"type": "prompt", "content": "__soak " + words}, "directive"):
                    self.note("agent", words.split()[0], words + " (strict API)")
            await asyncio.sleep(secs)
            conn.strict_utf8 = False
            if conn.invalid_utf8:
                self.invalid_utf8.append({"conn": conn.idx, "messages": conn.invalid_utf8})
        elif fault == "half_open" and conn:
            if self.faults_until - time.time() < READ_DEADLINE + 10:
                return
            self.note("api", "half_open", f"conn {conn.idx}")
            start = time.time()
            # A dead peer: nothing read, no pongs. (A peer that still takes
            # the daemon's data is alive to it, pongs or not.)
            conn.answer_pings = False
            conn.reading.clear()
            try:  # and its kernel soon stops acknowledging data
                conn.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            except OSError:
                pass
            # The API reads nothing, so it may not see the daemon's close: the
            # daemon's next connection shows it gave this one up. Data this
            # kernel still takes (and acknowledges) keeps the connection
            # alive to the daemon, so its read deadline runs from the last
            # byte taken: the receive queue shows when that was.
            known = len(self.api.conns)
            last_taken, queued = start, -1
            while conn.open and len(self.api.conns) == known and time.time() - last_taken < READ_DEADLINE + 15:
                now_queued = socket_inq(conn)
                if now_queued > queued:
                    last_taken, queued = time.time(), now_queued
                await asyncio.sleep(0.1)
            self.half_open.append({"conn": conn.idx, "detected_s": round(time.time() - last_taken, 1),
                                   "after_fault_s": round(time.time() - start, 1),
                                   "ended": conn.open is False or len(self.api.conns) > known})
            if conn.open:
                conn.reset()
        elif fault == "restart":
            secs = rng.uniform(0.5, 5)
            self.note("api", "restart", f"down {secs:.1f}s")
            start = time.time()
            await self.api.stop()
            await asyncio.sleep(secs)
            await self.api.start()
            self.unavailable.append((start, time.time()))
        elif fault == "refuse":
            secs = rng.uniform(2, 10)
            self.note("api", "refuse", f"{secs:.1f}s")
            start = time.time()
            self.api.refuse_until = start + secs
            if conn:
                conn.reset()
            await asyncio.sleep(secs)
            self.unavailable.append((start, start + secs))
        elif fault == "operator" and self.run:
            self.note("operator", "sigterm", f"run {self.run.idx}")
            await self.stop_daemon(self.run, "operator")
            await asyncio.sleep(rng.uniform(0.5, 2))
            if not self.stopping:
                await self.start_daemon()

    async def agent_fault(self, fault, rng):
        if fault in ("sigkill", "midline"):
            agent = self.current_agent()
            if agent is None:
                return False
            pid, inc = agent
            if fault == "midline":
                if not self.send({"type": "prompt", "content": "__soak midline"}, "directive"):
                    return False
                rec = os.path.join(self.agent_dir, "agents", inc + ".rec")
                deadline = time.time() + 5
                while time.time() < deadline:
                    await asyncio.sleep(0.05)
                    with open(rec, "rb") as f:
                        if b"\nM " in f.read():
                            break
                else:
                    return False
            if parent_of(pid) != self.run.pid:  # no longer ours
                return False
            self.note("agent", fault, f"pid {pid}")
            self.ledger.inc(inc).killed = True
            os.kill(pid, signal.SIGKILL)
            return True
        if fault == "flood":
            size = rng.choice([100, 200, 1000, 4000, 16000])
            count = min(rng.randint(2000, 20000), 40_000_000 // size)
            stream = "e" if rng.random() < 0.25 else "o"
            words = f"flood {count} {size} {stream}"
        elif fault == "long":
            words = f"long {rng.choice([200_000, 1_000_000, 1_100_000, 3_000_000])}"
        elif fault == "badutf8":
            words = "badutf8 20"
        elif fault == "deep":
            words = f"deep {rng.choice([64, 1000, 100_000, 400_000])}"
        elif fault == "stall":
            words = f"stall {rng.uniform(1, 6):.1f}"
        elif fault == "exit":
            words = f"exit {rng.choice([0, 1, 3])}"
        elif fault == "noread":
            # The agent leaves its input unread for longer than the daemon's
            # notice takes, while more arrives than its pipe holds.
            words = f"noread {rng.uniform(11, 16):.1f}"
            if not self.send({"type": "prompt", "content": "__soak " + words}, "directive"):
                return False
            self.note("agent", fault, words)
            for i in range(4):
                self.send({"type": "prompt", "content": f"n{i} " + "w" * 150_000}, "prompt")
            return True
        else:
            return True
        if self.send({"type": "prompt", "content": "__soak " + words}, "directive"):
            self.note("agent", fault, words)
            return True
        return False

    # ---- sampling ----
    async def sampler(self):
        next_row = self.t0 + 10
        while not self.stopping:
            await asyncio.sleep(1.0)
            self.ingest_records()
            run = self.run
            if run is not None and run.exit is None:
                s = proc_sample(run.pid)
                if s is not None:
                    run.samples.append((time.time(),) + s)
            if time.time() >= next_row:
                next_row += 10
                self.csv_row()

    def csv_row(self):
        run = self.run
        sample = run.samples[-1] if run and run.samples else (0, 0, 0, 0)
        notices = {c: 0 for c in L.CAUSES}
        for _t, _c, count, cause in self.ledger.notices:
            notices[cause] = notices.get(cause, 0) + count
        logged = {c: 0 for c in L.CAUSES}
        for r in self.runs:
            for cause, a in L.drop_accounting(r.drops, {}).items():
                logged[cause] = logged.get(cause, 0) + a["counted"]
        printed = sum(s.printed for s in self.ledger.incs.values())
        self.csv_rows.append({
            "t_s": round(time.time() - self.t0, 1),
            "run": run.idx if run else 0,
            "connected": int(self.api.conn is not None),
            "printed": printed,
            "delivered": self.ledger.delivered + self.ledger.partial,
            "notice_buffer_full": notices["send buffer full"],
            "notice_not_connected": notices["not connected"],
            "notice_line_too_long": notices["line too long"],
            "logged_buffer_full": logged["send buffer full"],
            "logged_not_connected": logged["not connected"],
            "logged_line_too_long": logged["line too long"],
            "api_connections": len(self.api.conns),
            "daemon_starts": len(self.runs),
            "agent_starts": len(self.ledger.incs),
            "rss_kb": sample[1], "fds": sample[2], "threads": sample[3],
        })
        with open(os.path.join(self.out, "soak.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(self.csv_rows[0]))
            w.writeheader()
            w.writerows(self.csv_rows)

    # ---- the whole run ----
    async def main(self):
        await self.api.start()
        self.config = self.write_config()
        await self.start_daemon()
        loop = asyncio.get_running_loop()
        tasks = [loop.create_task(x) for x in (self.prompter(), self.api_schedule(), self.agent_schedule())]
        sampler = loop.create_task(self.sampler())
        await asyncio.sleep(max(0, self.faults_until - time.time()))
        # Quiet end: no new faults; the API reads and answers again.
        for c in self.api.conns:
            if c.open:
                c.answer_pings = True
                c.reading.set()
        self.api.refuse_until = 0
        await asyncio.wait(tasks, timeout=max(1, self.end_at - time.time() + 60))
        for t in tasks:
            t.cancel()
        if self.api.server is None:
            await self.api.start()
        if self.run is None or self.run.exit is not None:
            await self.start_daemon()
        await self.wait_connected(30)
        await asyncio.sleep(max(3, self.end_at - time.time()))
        self.csv_row()
        self.stopping = True
        await self.stop_daemon(self.run, "end of soak")
        await asyncio.sleep(1.0)
        sampler.cancel()
        self.check_orphans(self.run)
        self.ingest_records()
        await self.api.stop()
        return self.report()

    # ---- the books ----
    def windows_of(self, run):
        """Times in this run where a line may be lost without a count:
        [(start, end, label, time the daemon noticed the end or None)]."""
        conns = [c for c in self.api.conns if c.run == run.idx]
        windows = []
        prev_start = run.start
        for i, c in enumerate(conns):
            last = self.ledger.conn_last_print.get(c.idx)
            start = last - self.slack if last is not None else prev_start
            prev_start = start
            if i + 1 < len(conns):
                end = conns[i + 1].accepted
            else:
                end = run.exit or time.time()
            noticed = None
            if c.ended is not None:
                # The daemon's reader saw the end once it logs the reconnect.
                seen = [t for t in run.reconnect_logs if t >= c.ended]
                if seen:
                    noticed = seen[0]
                    end = min(end, noticed + self.slack)
            # One label per kind of end (not per close code).
            reason = re.sub(r"^close (without code|\S+) ", "close frame ", c.end_reason or "?")
            reason = re.sub(r"^peer close \S+", "closed by the daemon", reason)
            windows.append((start, end, f"connection ended: {reason}", noticed))
        # The stop: what the daemon read but had not sent when it exited.
        last = max([self.ledger.conn_last_print.get(c.idx, 0) for c in conns] + [run.start])
        windows.append((last - self.slack, run.exit or time.time(), "daemon stop", None))
        return windows, len(conns)

    @staticmethod
    def where_lost(lost, windows, kill_tails):
        """Lost lines by the window they lie in (the first that holds them)."""
        out = {}
        for t, key in lost:
            label = "outside every window (must be counted)"
            if key in kill_tails:
                label = "last group of a killed agent"
            else:
                for a, b, what, noticed in windows:
                    if a <= t <= b:
                        label = what
                        if noticed is not None:
                            label += " / printed before the daemon noticed" if t <= noticed else \
                                " / printed after the daemon noticed"
                        break
            out[label] = out.get(label, 0) + 1
        return out

    def report(self):
        runs_by_pid = {r.pid: r for r in self.runs}
        lost = {r.idx: [] for r in self.runs}
        kill_tails = set()
        unknown_lost = 0
        for s, seq, rec in self.ledger.lost_lines():
            run = runs_by_pid.get(s.ppid)
            if run is None:
                unknown_lost += 1
                continue
            lost[run.idx].append((rec[4], (s.inc, seq)))
            killed = s.killed or s.midline is not None or (s.end is None and run.stop_requested is False)
            if killed and rec[5] == s.last_group:
                kill_tails.add((s.inc, seq))
        failures = []
        balances = []
        for run in self.runs:
            conn_run = {c.idx: c.run for c in self.api.conns}
            notices = {}
            for _t, conn_idx, count, cause in self.ledger.notices:
                if conn_run.get(conn_idx) == run.idx:
                    notices[cause] = notices.get(cause, 0) + count
            drops = L.drop_accounting(run.drops, notices)
            windows, nconns = self.windows_of(run)
            b = L.balance_run(lost[run.idx], drops, notices, [w[:2] for w in windows], kill_tails)
            b.update({"run": run.idx, "connections": nconns,
                      "lost_where": self.where_lost(lost[run.idx], windows, kill_tails)})
            balances.append(b)
            failures += [f"run {run.idx}: {p}" for p in b["problems"]]
            if run.sanitizer:
                failures.append(f"run {run.idx}: sanitizer report: {run.sanitizer[0]}")
        if unknown_lost:
            failures.append(f"{unknown_lost} lost lines from agents of no known daemon run")
        lg = self.ledger
        for what, n in (("corrupted", len(lg.corrupted)), ("duplicated", lg.duplicates),
                        ("out of order", lg.out_of_order), ("unnumbered", len(lg.unnumbered)),
                        ("delivered but never recorded", lg.unrecorded())):
            if n:
                failures.append(f"{n} lines {what}")
        for c in self.crashes:
            failures.append(f"crash: {c}")
        for h in self.hangs:
            failures.append(f"hang: {h}")
        for o in self.orphans:
            failures.append(f"agent outlived its daemon: {o}")

        # Resources: a trend inside each run long enough to show one.
        resources = []
        for run in self.runs:
            if not run.samples:
                continue
            entry = {"run": run.idx, "seconds": round(run.samples[-1][0] - run.samples[0][0], 1),
                     "start": run.samples[0][1:], "end": run.samples[-1][1:],
                     "peak_rss_kb": max(s[1] for s in run.samples)}
            warm = max(WARMUP_S, 0.1 * entry["seconds"])
            for i, (name, rel, abs_) in enumerate((("rss_kb", RSS_REL, RSS_ABS_KB), ("fds", 0, FD_ABS),
                                                   ("threads", 0, THREAD_ABS)), start=1):
                tr = L.trend([(s[0], s[i]) for s in run.samples], warm, rel, abs_)
                if tr is None or entry["seconds"] - warm < 60:
                    entry[name] = "too short for a trend"
                    continue
                entry[name] = {"first_third_median": tr[0], "middle_third_median": tr[1],
                               "last_third_median": tr[2], "grew": tr[3]}
                if tr[3] and name == "rss_kb" and self.args.build != "release":
                    # Sanitizer allocators keep what is freed (quarantine,
                    # caches) and add shadow memory: RSS says nothing of leaks.
                    entry[name]["judged"] = False
                elif tr[3]:
                    failures.append(f"run {run.idx}: {name} grew: medians of the thirds {tr[0]}, {tr[1]}, {tr[2]}")
            resources.append(entry)

        # Time without a connection beyond what the back-off allows.
        gaps = []
        for run in self.runs:
            conns = [c for c in self.api.conns if c.run == run.idx]
            begin = run.start
            for c in conns:
                avail = begin
                for a, b in self.unavailable:
                    if a <= c.accepted and b >= begin:
                        avail = max(avail, b)
                allowed = MAX_RECONNECT + 1.0
                gaps.append({"run": run.idx, "conn": c.idx, "gap_s": round(c.accepted - begin, 2),
                             "excess_s": round(max(0.0, c.accepted - avail - allowed), 2)})
                begin = c.ended or c.accepted
        worst = max(gaps, key=lambda g: g["excess_s"]) if gaps else None
        if worst and worst["excess_s"] > EXCESS_LIMIT_S:
            failures.append(f"no connection for {worst['excess_s']} s beyond the back-off: {worst}")
        for h in self.half_open:
            if not h["ended"] or h["detected_s"] > READ_DEADLINE + 5:
                failures.append(f"half-open connection not ended within {READ_DEADLINE} s: {h}")
        for bad in self.invalid_utf8:
            failures.append(f"text that is not UTF-8 reached a strict API: {bad}")

        counted = {c: 0 for c in L.CAUSES}
        for b in balances:
            for cause, n in b["counted"].items():
                counted[cause] = counted.get(cause, 0) + n
        notices = {c: 0 for c in L.CAUSES}
        for _t, _c, count, cause in lg.notices:
            notices[cause] = notices.get(cause, 0) + count
        printed = sum(s.printed for s in lg.incs.values())
        summary = {
            "minutes": self.args.minutes, "seed": self.args.seed, "build": self.args.build,
            "daemon": self.args.daemon, "output": self.out,
            "lines": {
                "printed": printed, "delivered": lg.delivered, "delivered_cut_at_agent_kill": lg.partial,
                "dropped_counted_by_daemon": counted, "drop_notices_received": notices,
                "lost_without_count": sum(b["uncounted"] for b in balances),
                "lost_without_count_allowed": sum(b["uncounted_allowed"] for b in balances),
                "corrupted": lg.corrupted[:20], "duplicated": lg.duplicates,
                "duplicate_details": lg.duplicate_details,
                "out_of_order": lg.out_of_order, "out_of_order_details": lg.out_of_order_details,
                "late_on_older_connection": lg.late_on_older_connection, "late_details": lg.late_details,
                "unnumbered": [u.decode("utf-8", "replace") for u in lg.unnumbered[:10]],
            },
            "balances": balances,
            "api_connections": len(self.api.conns),
            "reconnects": len(self.api.conns) - sum(1 for r in self.runs if any(c.run == r.idx for c in self.api.conns)),
            "upgrades_refused": self.api.refused,
            "daemon_starts": len(self.runs),
            "operator_restarts": sum(1 for f in self.fault_log if f[1] == "operator"),
            "agent_starts": len(lg.incs),
            "agent_kills": sum(1 for s in lg.incs.values() if s.killed),
            "sent_to_agent": self.sent,
            "other_agent_errors": [e.decode("utf-8", "replace") for e in lg.other_errors[:10]],
            "lifecycle_events": dict(lg.lifecycle),
            "resources": resources,
            "longest_gap_beyond_backoff": worst,
            "half_open": self.half_open,
            "invalid_utf8_sent": self.invalid_utf8,
            "crashes": self.crashes, "hangs": self.hangs, "orphans": self.orphans,
            "sanitizer_reports": sum(len(r.sanitizer) for r in self.runs),
            "daemon_error_logs": merge_counts(r.errors for r in self.runs),
            "faults": self.fault_log,
            "failures": failures,
            "ok": not failures,
        }
        with open(os.path.join(self.out, "summary.json"), "w") as f:
            json.dump(summary, f, indent=1)
        text = summary_text(summary)
        with open(os.path.join(self.out, "summary.txt"), "w") as f:
            f.write(text)
        plot(self.out)
        print(text, flush=True)
        return 0 if summary["ok"] else 1


# ---- helpers ----

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(b")") + 2:stat.rindex(b")") + 3] not in (b"Z", b"X")


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return int(stat[stat.rindex(b")") + 2:].split()[1])
    except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
        return None


def proc_sample(pid):
    """(VmRSS kB, open descriptors, threads) of pid, or None when it is gone."""
    try:
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds, threads
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return None


def merge_counts(dicts):
    out = {}
    for d in dicts:
        for k, v in d.items():
            out[k] = out.get(k, 0) + v
    return out


def summary_text(s):
    ln = s["lines"]
    out = [f"soak: {s['minutes']} min, seed {s['seed']}, build {s['build']}, output {s['output']}",
           f"lines printed {ln['printed']}, delivered {ln['delivered']}, cut at agent kill "
           f"{ln['delivered_cut_at_agent_kill']}",
           "dropped and counted by the daemon: " + ", ".join(f"{k} {v}" for k, v in ln["dropped_counted_by_daemon"].items()),
           "drop notices received by the API:  " + ", ".join(f"{k} {v}" for k, v in ln["drop_notices_received"].items()),
           f"lost without a count: {ln['lost_without_count']} (lost inside connection-failure, stop and "
           f"agent-kill windows: {ln['lost_without_count_allowed']})",
           "where the lost lines lie: " + "; ".join(
               f"{k} {v}" for k, v in sorted(merge_counts(b["lost_where"] for b in s["balances"]).items())),
           f"corrupted {len(ln['corrupted'])}, duplicated {ln['duplicated']}, out of order {ln['out_of_order']}, "
           f"unnumbered {len(ln['unnumbered'])}",
           f"read late from a connection the daemon had left (after later lines on a newer one): "
           f"{ln['late_on_older_connection']}",
           f"API connections {s['api_connections']} (reconnects {s['reconnects']}, upgrades refused "
           f"{s['upgrades_refused']}), daemon starts {s['daemon_starts']} (operator restarts "
           f"{s['operator_restarts']}), agent starts {s['agent_starts']} (killed {s['agent_kills']}), "
           f"lifecycle events started {s['lifecycle_events']['agent_started']}, "
           f"exited {s['lifecycle_events']['agent_exited']}"]
    for r in s["resources"]:
        out.append(f"run {r['run']} ({r['seconds']} s): RSS/fds/threads {r['start'][0]} kB/{r['start'][1]}/"
                   f"{r['start'][2]} -> {r['end'][0]} kB/{r['end'][1]}/{r['end'][2]}, peak RSS {r['peak_rss_kb']} kB;"
                   f" trend rss {fmt_trend(r['rss_kb'])}, fds {fmt_trend(r['fds'])}, threads {fmt_trend(r['threads'])}")
    g = s["longest_gap_beyond_backoff"]
    if g:
        out.append(f"longest time without a connection beyond the back-off: {g['excess_s']} s "
                   f"(gap {g['gap_s']} s before connection {g['conn']})")
    for h in s["half_open"]:
        out.append(f"half-open connection {h['conn']} ended by the daemon {h['detected_s']} s after the API's "
                   f"kernel last took data ({h.get('after_fault_s')} s after the fault)")
    out.append(f"crashes {len(s['crashes'])}, hangs {len(s['hangs'])}, orphaned agents {len(s['orphans'])}, "
               f"sanitizer reports {s['sanitizer_reports']}")
    out.append("RESULT: " + ("ok" if s["ok"] else "FAILED"))
    out += ["  - " + f for f in s["failures"]]
    return "\n".join(out) + "\n"


def fmt_trend(t):
    if isinstance(t, str):
        return "n/a"
    return (f"{t['first_third_median']:g}/{t['middle_third_median']:g}/{t['last_third_median']:g}"
            f"{' GREW' if t['grew'] else ''}{' (not judged)' if t.get('judged') is False else ''}")


def plot(out):
    """soak.png from soak.csv with gnuplot, when there is one."""
    csv_path = os.path.join(out, "soak.csv")
    if not shutil.which("gnuplot") or not os.path.exists(csv_path):
        return
    script = f"""
set datafile separator ','
set terminal pngcairo size 1000,900 font ',9'
set output '{os.path.join(out, 'soak.png')}'
set multiplot layout 3,1 title 'corvane-agent soak (every 10 s)'
set key left top opaque
set offsets 0, 0, graph 0.12, 0
set xlabel 'seconds'
set ylabel 'lines (cumulative)'
set y2label 'lines dropped (counted)'
set y2tics
set ytics nomirror
plot '{csv_path}' every ::1 using 1:4 with lines lw 3 title 'printed', \\
     '' every ::1 using 1:5 with lines lw 1 title 'delivered', \\
     '' every ::1 using 1:($9+$10+$11) axes x1y2 with lines title 'dropped, counted (right)'
unset y2label
unset y2tics
set ytics mirror
set ylabel 'MB'
plot '{csv_path}' every ::1 using 1:($15/1024) with linespoints title 'daemon RSS'
set ylabel 'count'
set y2label 'count'
set y2tics
set ytics nomirror
plot '{csv_path}' every ::1 using 1:16 with steps title 'daemon open fds', \\
     '' every ::1 using 1:17 with steps title 'daemon threads', \\
     '' every ::1 using 1:12 axes x1y2 with steps title 'API connections (right)', \\
     '' every ::1 using 1:13 axes x1y2 with steps title 'daemon starts (right)'
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def main():
    p = argparse.ArgumentParser(description="Soak run of corvane-agent under injected faults.")
    p.add_argument("--daemon", required=True, help="the corvane-agent binary")
    p.add_argument("--minutes", type=float, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--build", default="release", help="name of the build, for the report")
    p.add_argument("--out", default=None, help="output directory (default: a new one under /tmp)")
    p.add_argument("--send-buffer-bytes", type=int, default=4 << 20,
                   help="the daemon's send_buffer_bytes (default 4 MiB)")
    p.add_argument("--agent-rate", type=float, default=30, help="agent background lines per second")
    p.add_argument("--faults", type=lambda v: set(v.split(",")), default=None,
                   help="only these faults (comma-separated: " + ",".join(API_FAULTS + AGENT_FAULTS) + ")")
    p.add_argument("-v", "--verbose", action="store_true", help="print each fault as it happens")
    args = p.parse_args()
    if args.out is None:
        args.out = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                time.strftime("corvane-soak-%Y%m%d-%H%M%S") + f"-{args.build}-seed{args.seed}")
    os.makedirs(args.out, exist_ok=True)
    args.out = os.path.abspath(args.out)
    print(f"soak: output in {args.out}", flush=True)
    sys.exit(asyncio.run(Soak(args).main()))


if __name__ == "__main__":
    main()
