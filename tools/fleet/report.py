"""The fleet run's outputs: fleet.csv (a row a second, from the API
stand-in's counters), fleet.png (gnuplot), summary.txt and summary.json;
the daemons' logs checked against the stand-in's count of dials; and the
verdict.

Threads: plain functions, called once at the end of a run.
"""

import datetime
import json
import os
import re
import shutil
import statistics
import subprocess

COUNTERS = ("dials", "served", "refused", "abandoned")
LINE_TIME = re.compile(r'^time="?([^" ]+)"? ')
DURATION_PART = re.compile(r"([0-9.]+)(h|ms|µs|us|ns|m|s)")
UNITS = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}


def parse_duration(text):
    """Seconds of a duration as the daemon logs it ("1m2.5s", "850ms")."""
    parts = DURATION_PART.findall(text)
    if not parts or "".join(n + u for n, u in parts) != text:
        raise ValueError(f"not a duration: {text!r}")
    return sum(float(n) * UNITS[u] for n, u in parts)


def dist(values):
    v = sorted(values)
    if not v:
        return None
    return {"n": len(v), "min": v[0], "p50": statistics.median(v), "p95": v[min(len(v) - 1, int(0.95 * len(v)))],
            "max": v[-1], "mean": statistics.fmean(v), "sum": sum(v)}


def rows(ticks, t_up):
    """Per-second rows: counter differences between consecutive ticks."""
    out = []
    for prev, cur in zip(ticks, ticks[1:]):
        row = {"t_run": cur["t"] - ticks[0]["t"], "t_return": cur["t"] - t_up if t_up else None,
               "up": int(cur["up"]), "connected": cur["connected"], "queued": cur["queued"]}
        span = cur["t"] - prev["t"]
        for k in COUNTERS:
            row[k] = (cur[k] - prev[k]) / span if span > 0 else 0
        out.append(row)
    return out


def scan_logs(logdir, n, wall_down):
    """Dials and back-off delays each daemon logged after the API went down."""
    since = int(wall_down)
    dials = 0
    first_backoff = []
    second_backoff = []
    for i in range(n):
        path = os.path.join(logdir, f"{i:05d}.log")
        if not os.path.exists(path):
            continue
        backoffs = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LINE_TIME.match(line)
                if not m or datetime.datetime.fromisoformat(m.group(1)).timestamp() < since:
                    continue
                if 'msg="Connecting to API"' in line:
                    dials += 1
                elif 'msg="Reconnecting after backoff"' in line:
                    b = re.search(r"backoff=(\S+)", line)
                    if b:
                        backoffs.append(parse_duration(b.group(1)))
        if backoffs:
            first_backoff.append(backoffs[0])
        if len(backoffs) > 1:
            second_backoff.append(backoffs[1])
    return dials, first_backoff, second_backoff


def plot(out, res):
    csv_path = os.path.join(out, "fleet.csv")
    if not shutil.which("gnuplot"):
        return False
    outage = res["outage_s"]
    title = (f"{res['daemons']} daemons, reconnect jitter {res['jitter']:g}, API {res['accept_rate']:g} "
             f"handshakes/s, backlog {res['backlog']}")
    script = f"""
set datafile separator ','
set terminal pngcairo size 1000,700 font ',9'
set output '{os.path.join(out, 'fleet.png')}'
set multiplot layout 2,1 title '{title}'
set key below horizontal
set xrange [{-outage - 20}:*]
set object 1 rect from {-outage}, graph 0 to 0, graph 1 fc rgb '#e8e8e8' fs solid behind
set label 1 'API away' at {-outage / 2}, graph 0.5 center
set ylabel 'daemons'
set yrange [0:{res['daemons'] * 1.05:.0f}]
plot '{csv_path}' using 2:4 with fsteps lw 2 lc rgb '#1f5fbf' title 'connected to the API'
set autoscale y
set xlabel 'seconds from the API''s return'
set ylabel 'per second'
plot '{csv_path}' using 2:6 with fsteps lw 2 lc rgb '#7b2fbf' title 'dials (TCP connections)', \\
     '' using 2:8 with fsteps lc rgb '#d62728' title 'refused (reset: queue full or API away)', \\
     '' using 2:7 with fsteps lc rgb '#2ca02c' title 'handshakes served'
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script.encode(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return r.returncode == 0


def fmt_dist(d, scale=1.0, unit="", prec=1):
    if not d:
        return "n/a"
    f = lambda v: f"{v * scale:.{prec}f}"  # noqa: E731
    return f"min {f(d['min'])}, median {f(d['p50'])}, p95 {f(d['p95'])}, max {f(d['max'])}{unit}"


def write(out, res, logdir):
    """Writes the outputs; returns True when the run passes."""
    failures = list(res.get("failures", []))
    n = res["daemons"]
    t_up = res.get("t_up")
    table = rows(res.get("ticks", []), t_up)
    with open(os.path.join(out, "fleet.csv"), "w") as f:
        f.write("t_run,t_return,up,connected,queued,dials,served,refused,abandoned\n")
        for r in table:
            f.write(",".join(f"{r[k]:.2f}" if isinstance(r[k], float) else str(r[k]) for k in
                             ("t_run", "t_return", "up", "connected", "queued", *COUNTERS)) + "\n")

    s = {k: res.get(k) for k in ("daemons", "jitter", "accept_rate", "backlog", "outage_s", "reconnect_interval_s",
                                 "max_reconnect_interval_s", "commit", "build", "spawn_s", "all_connected_s",
                                 "idle_window_s", "load_start", "load_end", "connected_at_end",
                                 "cpu_outage_and_recovery_s", "api_cpu_outage_and_recovery_s", "max_back_s")}
    idle = res.get("idle") or []
    s["idle_per_daemon"] = {k: dist([d[k] for d in idle]) for k in
                            ("rss_kb", "anon_kb", "pss_kb", "cpu_s", "csw_per_s", "ivcsw_per_s", "threads", "fds")}
    agents = res.get("agents") or []
    s["agents"] = {k: dist([d[k] for d in agents]) for k in ("rss_kb", "anon_kb", "pss_kb", "threads", "fds")}
    s["api_idle"] = res.get("api_idle")

    if t_up is not None:
        after = [r for r in table if r["t_return"] > 0.5]
        during = [r for r in table if -res["outage_s"] + 0.5 < r["t_return"] <= 0.5]
        s["peak_dials_per_s_after_return"] = max((r["dials"] for r in after), default=0)
        s["peak_at_s"] = max(after, key=lambda r: r["dials"])["t_return"] if after else None
        s["peak_dials_per_s_during_outage"] = max((r["dials"] for r in during), default=0)
        ticks = res.get("ticks", [])

        snap_down, snap_up = res["snap_down"], res["snap_up"]

        def value_at(t):
            """The counters at time t: the stand-in's ack at the return, else the last tick by then."""
            if t == t_up:
                return snap_up
            return max((x for x in ticks if x["t"] <= t), key=lambda x: x["t"], default=snap_up)

        def count_between(lo, hi):
            a, b = value_at(t_up + lo), value_at(t_up + hi)
            if a is b or b["t"] < a["t"]:
                return None
            return {k: b[k] - a[k] for k in COUNTERS}

        s["counts_during_outage"] = {k: snap_up[k] - snap_down[k] for k in COUNTERS}
        s["counts_after_return"] = count_between(0, 1e9)
        s["windows_after_return"] = {label: count_between(lo, hi) for label, lo, hi in
                                     (("0-10 s", 0, 10), ("10-30 s", 10, 30), ("30-70 s", 30, 70),
                                      ("70 s-end", 70, 1e9))}
        back = res.get("back", {})
        s["back_s"] = dist(list(back.values()))
        s["all_back_s"] = max(back.values()) if len(back) == n else None
        s["not_back"] = res.get("not_back", [])
        if s["not_back"]:
            failures.append(f"{len(s['not_back'])} daemons did not come back: {', '.join(s['not_back'][:10])}")
        log_dials, b1, b2 = scan_logs(logdir, n, res["wall_down"])
        s["log_dials_since_down"] = log_dials
        s["log_first_backoff_s"] = dist(b1)
        s["log_second_backoff_s"] = dist(b2)
        s["api_dials_since_down"] = ticks[-1]["dials"] - snap_down["dials"] if ticks else None
        s["within_goal"] = s["all_back_s"] is not None and s["all_back_s"] <= res["max_back_s"]

    stop = res.get("stop", {})
    codes = [c for c, _ in stop.values()]
    s["stop"] = {"exited_0": sum(1 for c in codes if c == 0), "other": {str(i): c for i, (c, _) in stop.items()
                                                                       if c != 0},
                 "exit_s": dist([t for _, t in stop.values() if t is not None])}
    if s["stop"]["other"]:
        failures.append(f"{len(s['stop']['other'])} daemons did not exit 0 within the grace after SIGTERM: "
                        + ", ".join(f"{i}:{c}" for i, c in list(s["stop"]["other"].items())[:10]))
    early = res.get("exited_early", {})
    s["exited_early"] = {str(i): c for i, c in early.items()}
    if early:
        failures.append(f"{len(early)} daemons exited before the stop: "
                        + ", ".join(f"{i}:{c}" for i, c in list(early.items())[:10]))
    s["leftovers"] = res.get("leftovers", [])
    if s["leftovers"]:
        failures.append(f"{len(s['leftovers'])} processes of the run were left running: "
                        + "; ".join(s["leftovers"][:5]))
    s["failures"] = failures
    s["result"] = "ok" if not failures else "FAILED"
    s["plot"] = plot(out, res) and os.path.join(out, "fleet.png")

    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(s, f, indent=1, default=str)
    text = summary_text(s, res)
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(text)
    print(text, end="")
    return not failures


def summary_text(s, res):
    L = []
    add = L.append
    add(f"fleet: {s['daemons']} daemons ({s['build']} at {s['commit']}), reconnect_jitter {s['jitter']:g}, "
        f"reconnect {s['reconnect_interval_s']} s doubling to {s['max_reconnect_interval_s']} s")
    add(f"  API stand-in: {s['accept_rate']:g} handshakes/s, {s['backlog']} dials may wait, "
        f"away for {s['outage_s']:g} s; load average {fmt_load(s['load_start'])} at start, "
        f"{fmt_load(s['load_end'])} at end")
    if s.get("spawn_s") is not None:
        ac = s.get("all_connected_s")
        add(f"  start: {s['daemons']} started in {s['spawn_s']:.1f} s, all connected after "
            + (f"{ac:.1f} s" if ac is not None else "NEVER"))
    if s["idle_per_daemon"]["rss_kb"]:
        d = s["idle_per_daemon"]
        add(f"  idle, per daemon over {s['idle_window_s']:.0f} s:")
        add(f"    RSS MB        {fmt_dist(d['rss_kb'], 1 / 1024)}; total {d['rss_kb']['sum'] / 1024:.0f}")
        add(f"    anonymous MB  {fmt_dist(d['anon_kb'], 1 / 1024, prec=2)}; total {d['anon_kb']['sum'] / 1024:.0f}")
        add(f"    PSS MB        {fmt_dist(d['pss_kb'], 1 / 1024, prec=2)}; total {d['pss_kb']['sum'] / 1024:.0f}")
        add(f"    CPU ms        {fmt_dist(d['cpu_s'], 1000, prec=0)}; total {d['cpu_s']['sum']:.2f} s "
            f"({100 * d['cpu_s']['sum'] / s['idle_window_s']:.1f} % of one core)")
        add(f"    vol. csw/s    {fmt_dist(d['csw_per_s'], prec=2)}; total {d['csw_per_s']['sum']:.0f}/s "
            f"(involuntary: total {d['ivcsw_per_s']['sum']:.0f}/s)")
        add(f"    threads       {fmt_dist(d['threads'], prec=0)}; total {d['threads']['sum']:.0f}")
        add(f"    fds           {fmt_dist(d['fds'], prec=0)}; total {d['fds']['sum']:.0f}")
        a = s["agents"]
        if a["rss_kb"]:
            add(f"  stand-in agents ({a['rss_kb']['n']}): RSS {a['rss_kb']['p50'] / 1024:.1f} MB, PSS "
                f"{a['pss_kb']['p50'] / 1024:.2f} MB, {a['threads']['p50']:.0f} thread, {a['fds']['p50']:.0f} fds "
                f"each (median); PSS total {a['pss_kb']['sum'] / 1024:.0f} MB")
        if s.get("api_idle"):
            add(f"  API stand-in: RSS {s['api_idle']['rss_kb'] / 1024:.0f} MB, {s['api_idle']['fds']} fds")
    if "peak_dials_per_s_after_return" in s:
        add("  the API away and back:")
        co = s["counts_during_outage"] or {}
        add(f"    while away: {co.get('dials', 0)} dials, {co.get('refused', 0)} refused; peak {s['peak_dials_per_s_during_outage']:.0f}/s")
        ca = s["counts_after_return"] or {}
        add(f"    after the return: peak {s['peak_dials_per_s_after_return']:.0f} dials/s "
            f"({s['peak_at_s']:.0f} s after it); {ca.get('dials', 0)} dials, {ca.get('served', 0)} served, "
            f"{ca.get('refused', 0)} refused, {ca.get('abandoned', 0)} abandoned while queued")
        w = s["windows_after_return"]
        add("    dials by window after the return: " + ", ".join(
            f"{k} {v['dials']} ({v['refused']} refused)" for k, v in w.items() if v))
        if s["all_back_s"] is not None:
            add(f"    every daemon connected again {s['all_back_s']:.1f} s after the return "
                f"(goal: within {s['max_back_s']} s: {'yes' if s['within_goal'] else 'NO'}); per daemon "
                f"{fmt_dist(s['back_s'], unit=' s')}")
        else:
            add(f"    NOT every daemon came back: {len(s['not_back'])} missing; "
                f"{s['connected_at_end']} connected at the end")
        add(f"    CPU of all daemons from the outage to the end: {s['cpu_outage_and_recovery_s'] or 0:.2f} s; "
            f"API stand-in {s.get('api_cpu_outage_and_recovery_s') or 0:.2f} s")
        add(f"    the daemons' logs: {s['log_dials_since_down']} dials since the API went down "
            f"(the stand-in counted {s['api_dials_since_down']}); first back-off "
            f"{fmt_dist(s['log_first_backoff_s'], unit=' s', prec=2)}; second "
            f"{fmt_dist(s['log_second_backoff_s'], unit=' s', prec=2)}")
    st = s["stop"]
    add(f"  stop (SIGTERM): {st['exited_0']} of {s['daemons']} exited 0, exit after "
        f"{fmt_dist(st['exit_s'], unit=' s', prec=2)}; leftovers {len(s['leftovers'])}")
    for f in s["failures"]:
        add(f"  FAILURE: {f}")
    add(f"  result: {s['result']}")
    return "\n".join(L) + "\n"


def fmt_load(load):
    return "/".join(f"{v:.1f}" for v in load) if load else "?"
