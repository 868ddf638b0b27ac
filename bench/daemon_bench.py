#!/usr/bin/python3
"""Whole-daemon benchmark of corvane-agent.

Starts the built daemon as a process against a loopback API stand-in
(bench/daemon-sink, plain sockets, measured faster than the daemon with
--selftest) and an agent CLI stand-in (tests/fakes/fake-pi, or
bench/daemon_session_agent.py for the realistic session), and measures:

  forwarding   agent -> API: 200 000 typed 200-byte lines offered at a paced
               600 000 lines/s (--rate) and unpaced, 20 000 typed 16 KiB
               lines, 100 000 plain-text lines; delivered and lost (refused
               with "send buffer full") for each
  session      a realistic session: update lines growing from under 1 KB to
               ~33 KB with a ~300 KB line now and then, paced at 65 lines/s
               and unpaced; and one long answer as the real agent CLI
               streams it (2 073 message_update lines, each repeating the
               text so far, up to ~33 KB), unpaced; the unpaced runs each
               without and with "compression" (permessage-deflate, which
               the sink accepts and inflates): bytes on the wire, MB/s,
               the daemon's CPU per GB of messages
  prompts      API -> agent prompts per second (each answered by one echo)
  rtt          prompt -> event round trip, 2 000 sequential, fake-pi __echo
  rttfloor     the same round trips, 3 rounds interleaved: the daemon, then
               bench/floor-forwarder (the floor: one thread and one epoll
               loop passing frames and lines through with no JSON), and so
               on; p50/p99 of each and the ratios daemon/floor
  idle         RSS and CPU seconds over 60 s connected and idle
  slowlink     one 16 MiB message to an API that reads 200 KB/s: time to
               deliver it whole, connections used, pings seen meanwhile
  memory       peak RSS with the API not reading while the agent prints
               1 MiB lines of control characters (300 MiB offered, each line
               six times that once escaped); the worst outbound lines (0x01
               and '<' at the 16 MiB line limit, 0x01 lines of 10 MiB, plain
               lines at the limit) on stdout and stderr at once; and for one
               200 MB inbound prompt and one of '<' at the 64 MiB message limit

Figures per run: lines/s, MB/s, the daemon's CPU seconds (utime+stime from
/proc/<pid>/stat), peak RSS (VmHWM); the daemon's threads (/proc/<pid>/task)
when idle and connected (rtt, idle) and the most seen, sampled every 10 ms,
during each forwarding run and the round trips. Every loop is bounded in
count and time.

  /usr/bin/python3 bench/daemon_bench.py --build build/release [--quick] [--only forwarding,rtt]
  /usr/bin/python3 bench/daemon_bench.py --build build/release --only rttfloor

DAEMON_BENCH_RUN="typed 16 KiB" (a run's name) limits the forwarding part to
that unpaced run, for profiling one case.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    fields = stat[stat.rindex(b")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


class ThreadSampler:
    """The most threads a process had, sampled every `every` seconds while
    the `with` block runs (at most `limit` seconds)."""

    def __init__(self, pid, every=0.01, limit=600):
        self.pid, self.every, self.limit = pid, every, limit
        self.max = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        deadline = time.monotonic() + self.limit
        while True:
            n = thread_count(self.pid)
            if n == 0:
                break
            self.max = max(self.max, n)
            if self._stop.wait(self.every) or time.monotonic() > deadline:
                break

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.max = max(self.max, thread_count(self.pid))


class Sink:
    """bench/daemon-sink, driven line by line."""

    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = self._read()["port"]

    def _read(self):
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("daemon-sink ended")
        return json.loads(line)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self._read()

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        self.p.wait(10)


class Daemon:
    def __init__(self, args, tmp, port, pi_cli_path, env=None, extra=None):
        self.log_path = os.path.join(tmp, "daemon.log")
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"api_url": f"ws://127.0.0.1:{port}", "vm_id": "bench", "agent_token": "bench-token",
                       "reconnect_interval": 1, "max_reconnect_interval": 2, "pi_cli_path": pi_cli_path,
                       **(extra or {})}, f)
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen([args.agent, "-config", config], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=self.log,
                                  env=dict(os.environ, **(env or {})))
        self.pid = self.p.pid

    def cpu(self):
        return cpu_seconds(self.pid)

    def hwm_mb(self):
        return status_kb(self.pid, "VmHWM") / 1024

    def rss_mb(self):
        return status_kb(self.pid, "VmRSS") / 1024

    def log_count(self, text):
        with open(self.log_path, "rb") as f:
            return f.read().count(text.encode())

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            status = self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = self.p.wait(5)
        self.log.close()
        return status


def prompt(content):
    return json.dumps({"type": "prompt", "content": content})


def session_setup(args, tmp, pi=None, env=None, config=None, deflate=False):
    sink = Sink(args.sink)
    daemon = Daemon(args, tmp, sink.port, pi or args.fake_pi, env, config)
    r = sink.cmd("accept-deflate" if deflate else "accept")
    if r.get("deflate", False) != deflate:
        raise RuntimeError(f"permessage-deflate agreed: {r.get('deflate')}, wanted {deflate}")
    return sink, daemon


def finish(sink, daemon):
    status = daemon.stop()
    sink.close()
    if status != 0:
        print(f"  !! daemon exited with status {status}; see {daemon.log_path}")


def forwarding(args, tmp):
    # (name, lines, size, kind, offered lines/s or 0 for as fast as the pipe takes them)
    runs = [("typed 200 B", 200_000, 200, "typed", args.rate), ("typed 200 B", 200_000, 200, "typed", 0),
            ("typed 16 KiB", 20_000, 16_384, "typed", 0), ("plain 200 B", 100_000, 200, "plain", 0)]
    results = []
    if os.environ.get("DAEMON_BENCH_RUN"):
        runs = [r for r in runs if r[0] == os.environ["DAEMON_BENCH_RUN"] and (r[4] == 0)]
    for name, count, size, kind, rate in runs:
        if args.quick:
            count //= 4
        sub = tempfile.mkdtemp(dir=tmp)
        sink, daemon = session_setup(args, sub)
        cpu0 = daemon.cpu()
        t0 = time.monotonic()
        with ThreadSampler(daemon.pid) as threads:
            sink.cmd("send " + prompt(f"__emit {count} {size} {kind} stdout {rate}"))
            r = sink.cmd(f"count {count + 1} 120 " + '{"type":"emit_done"}')
        cpu = daemon.cpu() - cpu0
        wall = r["t_last"] - t0
        lines = r["messages"] - 1
        # Refused lines are counted by the daemon in runs: its log and the
        # API both hear of each run once; the shortfall is what was lost.
        lost = count - lines
        # Paced: the span from the first line to the end marker at the API is
        # the time fake-pi took to offer them (nominal count/rate).
        span = r["t_last"] - r["t_first"]
        offered = f"offered {rate:,} lines/s" if rate else "unpaced"
        res = {"run": name, "offered_rate": rate, "offered": count, "delivered": lines, "lost_queue_full": lost,
               "seconds": round(wall, 3), "span_s": round(span, 3), "lines_per_s": round(lines / wall),
               "mb_per_s": round(r["bytes"] / wall / 1e6, 1),
               "cpu_s": round(cpu, 2), "cpu_share": round(cpu / wall, 2), "peak_rss_mb": round(daemon.hwm_mb(), 1),
               "threads_max": threads.max}
        if rate:
            res["span_nominal_s"] = round(count / rate, 3)
            res["lines_per_s"] = round(lines / span) if span > 0 else 0
        finish(sink, daemon)
        extra = f", first to last line {span:.3f}s (nominal {count / rate:.3f}s)" if rate else ""
        print(f"  {name:12} {offered:24} {res['delivered']}/{count} delivered, lost (queue full) {lost}: "
              f"{res['lines_per_s']:,} lines/s, {res['mb_per_s']} MB/s (bytes as sent to the API){extra}; "
              f"daemon CPU {cpu:.2f}s ({res['cpu_share']:.0%} of a core), peak RSS {res['peak_rss_mb']} MB, "
              f"at most {threads.max} threads")
        results.append(res)
    return results


def fake_pi_ceiling(args):
    """fake-pi alone writing the same lines to /dev/null: the offered rate."""
    out = []
    for count, size, kind in ((200_000, 200, "typed"), (20_000, 16_384, "typed")):
        t0 = time.monotonic()
        subprocess.run([args.fake_pi, "--mode", "rpc"], input=(json.dumps({"type": "prompt", "message": f"__emit {count} {size} {kind}"}) + "\n").encode(),
            stdout=subprocess.DEVNULL, check=True, timeout=60)
        wall = time.monotonic() - t0
        out.append({"lines": count, "size": size, "lines_per_s": round(count / wall)})
        print(f"  fake-pi alone: {count} x {size} B {kind} lines in {wall:.3f}s ({count / wall:,.0f} lines/s, "
              f"{count * size / wall / 1e6:.0f} MB/s, process start included)")
    return out


def session(args, tmp):
    agent = os.path.join(HERE, "daemon_session_agent.py")
    results = []
    paced_count = 650 if args.quick else 1950
    unpaced_count = 2_000 if args.quick else 5_000
    runs = [("paced 65 lines/s", f"session {paced_count} 65 200", paced_count, False)]
    for compress in (False, True):
        runs.append(("unpaced", f"session {unpaced_count} 0 200", unpaced_count, compress))
    for compress in (False, True):
        runs.append(("long answer", "answer 2073 1", 2073, compress))
    for name, command, count, compress in runs:
        sub = tempfile.mkdtemp(dir=tmp)
        sink, daemon = session_setup(args, sub, pi=agent, config={"compression": compress}, deflate=compress)
        time.sleep(0.3)  # let the Python agent start
        cpu0 = daemon.cpu()
        wire0 = sink.cmd("count 0 0")["wire"]
        t0 = time.monotonic()
        sink.cmd("send " + prompt(command))
        r = sink.cmd(f"count {count + 1} 300 " + '{"type":"session_done"}')
        cpu = daemon.cpu() - cpu0
        wall = r["t_last"] - t0
        gb = r["bytes"] / 1e9
        wire = r["wire"] - wire0
        res = {"run": name, "compression": compress, "lines": r["messages"] - 1, "offered": count,
               "seconds": round(wall, 2), "lines_per_s": round((r["messages"] - 1) / wall),
               "mb_per_s": round(r["bytes"] / wall / 1e6, 1), "bytes": r["bytes"], "wire_bytes": wire,
               "wire_share": round(wire / r["bytes"], 4) if r["bytes"] else None,
               "cpu_s": round(cpu, 3), "cpu_s_per_gb": round(cpu / gb, 2) if gb else None,
               "cpu_share": round(cpu / wall, 4), "peak_rss_mb": round(daemon.hwm_mb(), 1),
               "rss_after_mb": round(daemon.rss_mb(), 1),
               "lost_queue_full": daemon.log_count("send buffer full")}
        finish(sink, daemon)
        label = f"{name}, {'compressed' if compress else 'uncompressed'}" if name != "paced 65 lines/s" else name
        print(f"  {label:30} {res['lines']}/{count} lines, {r['bytes'] / 1e6:.1f} MB in {wall:.2f}s "
              f"({res['lines_per_s']} lines/s, {res['mb_per_s']} MB/s), on the wire {wire / 1e6:.3f} MB "
              f"({res['wire_share']:.2%}): daemon CPU {cpu:.3f}s = {res['cpu_s_per_gb']} CPU s/GB, "
              f"{res['cpu_share']:.2%} of a core, peak RSS {res['peak_rss_mb']} MB, RSS after "
              f"{res['rss_after_mb']} MB, lost {res['lost_queue_full']}")
        results.append(res)
    return results


def prompts(args, tmp):
    count = 5_000 if args.quick else 20_000
    sub = tempfile.mkdtemp(dir=tmp)
    sink, daemon = session_setup(args, sub)
    sink.cmd("send " + prompt("__echo"))
    sink.cmd("rtt 1 10 " + prompt("warm-up"))
    cpu0 = daemon.cpu()
    r = sink.cmd(f"burst {count} 120 " + prompt("p" * 100))
    cpu = daemon.cpu() - cpu0
    res = {"prompts": r["messages"], "seconds": round(r["seconds"], 3),
           "prompts_per_s": round(r["messages"] / r["seconds"]), "cpu_s": round(cpu, 2)}
    finish(sink, daemon)
    print(f"  {r['messages']}/{count} prompts answered in {r['seconds']:.3f}s: {res['prompts_per_s']:,} prompts/s "
          f"(64 in flight, each answered by one echo event), daemon CPU {cpu:.2f}s")
    return res


def round_trips(sink, text, pid):
    """The warm-up, then the 2 000 measured round trips, with the process's
    threads sampled meanwhile."""
    sink.cmd("send " + text("__echo"))
    sink.cmd("rtt 200 10 " + text("warm-up"))
    with ThreadSampler(pid) as threads:
        r = sink.cmd("rtt 2000 60 " + text("ping"))
    r["threads_max"] = threads.max
    return r


def rtt(args, tmp):
    sub = tempfile.mkdtemp(dir=tmp)
    sink, daemon = session_setup(args, sub)
    time.sleep(0.5)  # connected; the start's threads have settled
    idle_threads = thread_count(daemon.pid)
    r = round_trips(sink, prompt, daemon.pid)
    r["threads_idle"] = idle_threads
    finish(sink, daemon)
    print(f"  {r['round_trips']} sequential round trips: p50 {r['p50_us']} us, p99 {r['p99_us']} us, "
          f"max {r['max_us']} us; daemon threads {idle_threads} idle and connected, at most "
          f"{r['threads_max']} meanwhile")
    return r


def agent_prompt(content):
    """A prompt as the agent takes it: what the daemon makes of prompt()."""
    return json.dumps({"type": "prompt", "message": content})


class Floor:
    """bench/floor-forwarder between the sink and fake-pi."""

    def __init__(self, args, port):
        self.p = subprocess.Popen([args.floor, "--url", f"ws://127.0.0.1:{port}/", "--agent", args.fake_pi,
                                   "--mode", "rpc"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.pid = self.p.pid

    def stop(self):
        self.p.send_signal(signal.SIGTERM)  # fake-pi ends at the end of its stdin
        try:
            return self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return self.p.wait(5)


def rttfloor(args, tmp):
    """The round trips of rtt through the daemon and through the floor
    forwarder, interleaved: same sink, same fake-pi __echo agent, same
    warm-up. The floor hands the agent the API's text as it is, so it is sent
    the prompt the daemon would have written: the agent reads the same line
    either way."""
    if not os.access(args.floor, os.X_OK):
        print(f"  skipped: not found or not executable: {args.floor} (the floor-forwarder target)")
        return None
    rounds = 3
    runs = {"daemon": [], "floor": []}
    for i in range(rounds):
        for who in ("daemon", "floor"):
            sink = Sink(args.sink)
            if who == "daemon":
                proc = Daemon(args, tempfile.mkdtemp(dir=tmp), sink.port, args.fake_pi)
            else:
                proc = Floor(args, sink.port)
            sink.cmd("accept")
            r = round_trips(sink, prompt if who == "daemon" else agent_prompt, proc.pid)
            status = proc.stop()
            sink.close()
            if status not in (0, -signal.SIGTERM):
                print(f"  !! {who} exited with status {status}")
            if r["round_trips"] != 2000:
                sys.exit(f"{who}: {r['round_trips']} of 2000 round trips answered")
            runs[who].append(r)
            print(f"  round {i + 1}, {who:6}: p50 {r['p50_us']} us, p99 {r['p99_us']} us, max {r['max_us']} us, "
                  f"{r['threads_max']} threads")

    def median(who, key):
        values = sorted(r[key] for r in runs[who])
        return values[len(values) // 2]

    res = {"rounds": rounds, "round_trips": 2000, "runs": runs}
    for who in ("daemon", "floor"):
        res[who] = {"p50_us": median(who, "p50_us"), "p99_us": median(who, "p99_us")}
    for key in ("p50_us", "p99_us"):
        res["ratio_" + key.split("_")[0]] = round(res["daemon"][key] / res["floor"][key], 2)
    print(f"  medians of {rounds} rounds: daemon p50 {res['daemon']['p50_us']} us, p99 {res['daemon']['p99_us']} us; "
          f"floor p50 {res['floor']['p50_us']} us, p99 {res['floor']['p99_us']} us; "
          f"daemon/floor p50 {res['ratio_p50']}, p99 {res['ratio_p99']}")
    return res


def idle(args, tmp):
    secs = 10 if args.quick else 60
    sub = tempfile.mkdtemp(dir=tmp)
    sink, daemon = session_setup(args, sub)
    sink.cmd("send " + prompt("hello"))
    # The whole reply, up to its end: a message left over would end the
    # idle wait below at once.
    sink.cmd('count 100 10 {"type":"agent_end"}')
    time.sleep(0.5)
    cpu0 = daemon.cpu()
    t0 = time.monotonic()
    sink.cmd(f"count 1 {secs}")  # reads (and answers pings) while idle
    waited = time.monotonic() - t0
    cpu = daemon.cpu() - cpu0
    res = {"seconds": round(waited, 2), "cpu_s": round(cpu, 3), "cpu_percent": round(100 * cpu / waited, 3),
           "rss_mb": round(daemon.rss_mb(), 2), "peak_rss_mb": round(daemon.hwm_mb(), 2),
           "threads": thread_count(daemon.pid)}
    finish(sink, daemon)
    print(f"  idle {waited:.1f}s connected: CPU {cpu:.3f}s ({res['cpu_percent']}%), RSS {res['rss_mb']} MB "
          f"(peak {res['peak_rss_mb']} MB), {res['threads']} threads")
    return res


MEMORY_AGENT = os.path.join(HERE, "daemon_memory_agent.py")


def memory(args, tmp):
    res = {}
    # The API accepts and then reads nothing while the agent prints
    # 300 lines of 1 MiB control characters.
    sub = tempfile.mkdtemp(dir=tmp)
    sink, daemon = session_setup(args, sub, pi=MEMORY_AGENT)
    time.sleep(0.5)
    base = daemon.rss_mb()
    sink.cmd("send " + prompt("control 300 1048576"))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and daemon.log_count("Output handler error") == 0:
        time.sleep(0.1)
    time.sleep(3)  # the agent prints the rest; the daemon refuses it
    res["stalled_api_control_lines"] = {"rss_before_mb": round(base, 1), "peak_rss_mb": round(daemon.hwm_mb(), 1),
                                        "send_buffer_mb": 64, "max_line_mb": 16}
    finish(sink, daemon)
    print(f"  API not reading, 300 x 1 MiB control-character lines: peak RSS {res['stalled_api_control_lines']['peak_rss_mb']} MB "
          f"(idle {base:.1f} MB; send buffer 64 MiB, line limit 16 MiB)")

    # The worst lines for outbound memory, on stdout and stderr at once with
    # the API not reading: control characters and '<' (six bytes each once
    # escaped) at the line limit, whose message can never fit the budget, and
    # 10 MiB of them, whose 60 MiB message fits an empty queue once.
    limit = 16 << 20
    for name, n, size, byte in (("0x01 at the line limit", 4, limit - 1, "01"),
                                ("'<' at the line limit", 4, limit - 1, "3c"),
                                ("0x01, 10 MiB", 4, 10 << 20, "01"),
                                ("plain lines at the line limit", 6, limit - 1, "78")):
        sub = tempfile.mkdtemp(dir=tmp)
        sink, daemon = session_setup(args, sub, pi=MEMORY_AGENT)
        time.sleep(0.5)
        base = daemon.rss_mb()
        sink.cmd("send " + prompt(f"fill {n} {size} {byte}"))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and daemon.log_count("Dropped agent output lines") + \
                daemon.log_count("Output handler error") + daemon.log_count("Error reading process output") == 0:
            time.sleep(0.1)
        time.sleep(5)  # the agent prints the rest; the daemon refuses it
        key = "worst_" + name.replace(" ", "_").replace("'", "")
        res[key] = {"rss_before_mb": round(base, 1), "peak_rss_mb": round(daemon.hwm_mb(), 1),
                    "lines": 2 * n, "line_bytes": size}
        finish(sink, daemon)
        print(f"  API not reading, {2 * n} lines of {name} on stdout and stderr at once: peak RSS "
              f"{res[key]['peak_rss_mb']} MB (idle {base:.1f} MB; send buffer 64 MiB, line limit 16 MiB)")

    # One large prompt from the API, to an agent that reads and drops it:
    # 200 MB of plain text, and the worst input, '<' just under the default
    # 64 MiB message limit (six bytes each once escaped for the agent).
    for key, name, char, size, limit in (("inbound_200mb", "200 MB", "x", 200_000_000, 256 << 20),
                                          ("inbound_lt_64mib", "64 MiB of '<'", "<", (64 << 20) - 64, 0)):
        sub = tempfile.mkdtemp(dir=tmp)
        sink, daemon = session_setup(args, sub, pi=MEMORY_AGENT,
                                     config={"max_message_bytes": limit} if limit else None)
        time.sleep(0.5)
        base = daemon.rss_mb()
        sink.cmd("send " + prompt(char * size))  # returns once the daemon has read it
        # Decoding and the write to the agent take a second or two; the peak
        # mark keeps the highest point.
        time.sleep(5)
        assert daemon.log_count("Connection failed") == 0, "the prompt was refused"
        peak = daemon.hwm_mb()
        res[key] = {"rss_before_mb": round(base, 1), "peak_rss_mb": round(peak, 1),
                    "peak_over_message": round((peak - base) * 1e6 / 2**20 / (size / 2**20), 2)}
        finish(sink, daemon)
        print(f"  one inbound prompt of {name}: peak RSS {peak:.1f} MB (idle {base:.1f} MB): "
              f"{res[key]['peak_over_message']} x the message")
    return res


def slowlink(args, tmp):
    """A plain asyncio WebSocket API reading at a fixed rate, the daemon
    printing one 16 MiB line (a 16 MiB "output" message)."""
    import asyncio
    import base64
    import hashlib
    import struct

    rate, size = 200_000, (16 << 20) - 1
    res = {"connections": 0, "pings": 0}
    done = None

    async def serve(reader, writer):
        req = await reader.readuntil(b"\r\n\r\n")
        key = [ln.split(b":", 1)[1].strip() for ln in req.split(b"\r\n") if ln.lower().startswith(b"sec-websocket-key")][0]
        acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + acc + b"\r\n\r\n")
        res["connections"] += 1
        t0, taken, parts = time.monotonic(), 0, 0
        try:
            while True:
                head = await reader.readexactly(2)
                n = head[1] & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await reader.readexactly(8))[0]
                mask = await reader.readexactly(4)
                data = await reader.readexactly(n)
                taken += n + 8
                delay = t0 + taken / rate - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
                op = head[0] & 0x0F
                if op == 0x9:
                    res["pings"] += 1
                    key4 = (mask * ((n + 3) // 4))[:n]
                    payload = bytes(a ^ b for a, b in zip(data, key4))
                    writer.write(struct.pack("!BB", 0x8A, n) + payload)
                elif op in (0, 1):
                    parts += n
                    if head[0] & 0x80:
                        if parts >= size and not done.done():
                            done.set_result((time.monotonic(), parts))
                        parts = 0
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    # The prompt that makes the agent print goes over the daemon's own
    # connection, once it is up.
    async def main():
        nonlocal done
        done = asyncio.get_running_loop().create_future()
        prompt_frame = prompt(f"fill 1 {size} 78 out").encode()

        async def serve_and_prompt(reader, writer):
            writer_holder.append(writer)
            await serve(reader, writer)

        writer_holder = []
        server = await asyncio.start_server(serve_and_prompt, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        sub = tempfile.mkdtemp(dir=tmp)
        daemon = Daemon(args, sub, port, MEMORY_AGENT, extra={"max_line_bytes": 16 << 20})
        deadline = time.monotonic() + 20
        while res["connections"] == 0 and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.5)
        n = len(prompt_frame)
        head = struct.pack("!BB", 0x81, n) if n < 126 else struct.pack("!BBH", 0x81, 126, n)
        start = time.monotonic()
        writer_holder[-1].write(head + prompt_frame)
        try:
            at, got = await asyncio.wait_for(done, size / rate * 3 + 60)
            res["seconds"] = round(at - start, 1)
            res["bytes"] = got
        except asyncio.TimeoutError:
            res["seconds"] = None
        res["write_errors"] = daemon.log_count("WebSocket write error")
        daemon.stop()
        server.close()

    asyncio.run(main())
    print(f"  one {size + 1 >> 20} MiB message, API reading {rate // 1000} KB/s: delivered whole in "
          f"{res['seconds']} s over {res['connections']} connection(s), {res['pings']} pings meanwhile, "
          f"{res['write_errors']} write errors")
    return res


def sink_ceiling(args):
    out = {}
    for n, size in ((1_000_000, 200), (100_000, 16_384)):
        r = subprocess.run([args.sink, "--selftest", str(n), str(size)], capture_output=True, text=True,
                           timeout=120, check=True)
        res = json.loads(r.stdout.splitlines()[-1])
        out[size] = res
        print(f"  sink alone, bare TCP sender: {size} B messages: {res['messages_per_s']:,.0f} msg/s, "
              f"{res['mb_per_s']} MB/s")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release", help="build directory (with -DCORVANE_BENCH=ON)")
    ap.add_argument("--agent", help="corvane-agent binary (default BUILD/src/corvane-agent)")
    ap.add_argument("--fake-pi", help="fake-pi binary (default BUILD/tests/fakes/fake-pi)")
    ap.add_argument("--sink", help="daemon-sink binary (default BUILD/bench/daemon-sink)")
    ap.add_argument("--floor", help="floor-forwarder binary, for rttfloor (default BUILD/bench/floor-forwarder)")
    ap.add_argument("--quick", action="store_true", help="smaller counts, 10 s idle")
    ap.add_argument("--only", default="ceiling,forwarding,session,prompts,rtt,rttfloor,idle,memory")
    ap.add_argument("--rate", type=int, default=600_000,
                    help="offered rate of the paced forwarding run, lines/s (default 600000)")
    ap.add_argument("--json", help="write all figures to this file")
    args = ap.parse_args()
    args.agent = args.agent or os.path.join(args.build, "src", "corvane-agent")
    args.fake_pi = args.fake_pi or os.path.join(args.build, "tests", "fakes", "fake-pi")
    args.sink = args.sink or os.path.join(args.build, "bench", "daemon-sink")
    args.floor = args.floor or os.path.join(args.build, "bench", "floor-forwarder")
    for p in (args.agent, args.fake_pi, args.sink):
        if not os.access(p, os.X_OK):
            sys.exit(f"not found or not executable: {p}")

    tmp = tempfile.mkdtemp(prefix="daemon_bench.")
    figures = {}
    try:
        for part in args.only.split(","):
            print(f"== {part}")
            if part == "ceiling":
                figures["sink_ceiling"] = sink_ceiling(args)
                figures["fake_pi_ceiling"] = fake_pi_ceiling(args)
            else:
                figures[part] = globals()[part](args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
