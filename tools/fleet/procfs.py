"""Readings of processes from /proc for the fleet run: memory, CPU time,
context switches (every thread), threads and open descriptors; and the scan
for processes that carry the run's marker in their environment.

Threads: plain functions, called from the fleet's main thread.
"""

import os

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _status_fields(text, keys):
    out = {}
    for line in text.splitlines():
        k, _, v = line.partition(b":")
        k = k.decode()
        if k in keys:
            out[k] = int(v.split()[0])
    return out


def stat_fields(pid):
    """(ppid, utime+stime in seconds, start time in clock ticks) from /proc/pid/stat."""
    raw = _read(f"/proc/{pid}/stat")
    rest = raw[raw.rindex(b")") + 2:].split()
    # rest[0] is field 3 (state): ppid is field 4, utime 14, stime 15, starttime 22.
    return int(rest[1]), (int(rest[11]) + int(rest[12])) / CLK_TCK, int(rest[19])


def sample(pid):
    """One process's figures, or None when it is gone."""
    try:
        ppid, cpu, start = stat_fields(pid)
        st = _status_fields(_read(f"/proc/{pid}/status"), {"VmRSS", "RssAnon", "Threads"})
        try:
            pss = _status_fields(_read(f"/proc/{pid}/smaps_rollup"), {"Pss"}).get("Pss", 0)
        except OSError:
            pss = 0
        vol = invol = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                t = _status_fields(_read(f"/proc/{pid}/task/{tid}/status"),
                                   {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"})
            except OSError:
                continue
            vol += t.get("voluntary_ctxt_switches", 0)
            invol += t.get("nonvoluntary_ctxt_switches", 0)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError, IndexError):
        return None
    return {"pid": pid, "ppid": ppid, "start": start, "cpu_s": cpu, "rss_kb": st.get("VmRSS", 0),
            "anon_kb": st.get("RssAnon", 0), "pss_kb": pss, "threads": st.get("Threads", 0),
            "vcsw": vol, "ivcsw": invol, "fds": fds}


def children(parents):
    """{parent pid: [child pids]} for the given parents, from one pass over /proc."""
    out = {p: [] for p in parents}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = stat_fields(int(name))[0]
        except (OSError, ValueError, IndexError):
            continue
        if ppid in out:
            out[ppid].append(int(name))
    return out


def marked(marker):
    """Pids of processes whose environment holds `marker` (a NAME=value entry)."""
    want = marker.encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            env = _read(f"/proc/{name}/environ")
        except OSError:
            continue
        if want in env.split(b"\0"):
            found.append(int(name))
    return found


def tasks_in_use():
    """(threads running on the machine, the kernel's pid limit)."""
    total = int(_read("/proc/loadavg").split()[3].split(b"/")[1])
    pid_max = int(_read("/proc/sys/kernel/pid_max"))
    threads_max = int(_read("/proc/sys/kernel/threads-max"))
    return total, min(pid_max, threads_max)
