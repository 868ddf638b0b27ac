#!/usr/bin/python3
"""Where a running daemon's pages go: which parts of its binary are resident.

Usage (root, for /proc/PID/pagemap): bench/resident_pages.py PID BINARY

Reads the pagemap entry of each page of BINARY's file mappings in process
PID, then sums the resident pages by ELF section and, for .text and .rodata,
by symbol group (namespace, or the C symbol's name), largest first. The
kernel maps file pages around each fault (64 KiB by default), so a group's
figure is what its neighbourhood cost, not only what ran. Pair it with the
daemon bench's idle mode: start the daemon connected and idle, then run this
on its pid."""
import sys, struct, subprocess, bisect, collections, re
pid, binary = int(sys.argv[1]), sys.argv[2]
maps = []
for l in open(f"/proc/{pid}/maps"):
    f = l.split()
    if len(f) >= 6 and f[5] == binary:
        a, b = (int(x, 16) for x in f[0].split("-"))
        maps.append((a, b, int(f[2], 16), f[1]))
pm = open(f"/proc/{pid}/pagemap", "rb")
res = []  # file offsets of resident pages
for a, b, off, perm in maps:
    pm.seek(a // 4096 * 8)
    data = pm.read((b - a) // 4096 * 8)
    for i in range((b - a) // 4096):
        e, = struct.unpack_from("<Q", data, i * 8)
        if e >> 63: res.append((off + i * 4096, perm, a + i*4096))
# sections by file offset
secs = []
for l in subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True).stdout.splitlines():
    m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", l)
    if m: secs.append((int(m.group(3), 16), int(m.group(4), 16), m.group(1), int(m.group(2), 16)))
bysec = collections.Counter()
for off, perm, va in res:
    name = "?"
    for so, sz, n, addr in secs:
        if so <= off < so + max(sz, 1): name = n
    bysec[name] += 4
print("resident kB by section:", dict(bysec.most_common()))
# symbols: vaddr in file = section addr + (off - section off)
syms = []
for l in subprocess.run(["nm", "-C", "-S", "--defined-only", binary], capture_output=True, text=True).stdout.splitlines():
    f = l.split(None, 3)
    if len(f) == 4 and f[2] in "tTwWrR":
        syms.append((int(f[0], 16), int(f[1], 16), f[3]))
syms.sort()
addrs = [s[0] for s in syms]
text = [s for s in secs if s[2] == ".text"][0]
ro = [s for s in secs if s[2] == ".rodata"][0]
groups = collections.Counter()
def group(name):
    n = re.sub(r"<.*", "", name)
    n = re.sub(r"\(.*", "", n)
    parts = n.split("::")
    if parts[0] in ("boost", "std", "corvane") and len(parts) > 2: return "::".join(parts[:3 if parts[0]!="std" else 2])
    return parts[0][:40]
for off, perm, va in res:
    for sec in (text, ro):
        so, sz, n, addr = sec
        if so <= off < so + sz:
            v0 = addr + off - so
            i = bisect.bisect_right(addrs, v0 + 4095)
            seen = set()
            j = i - 1
            while j >= 0 and syms[j][0] + syms[j][1] > v0 - 100000 and len(seen) < 50:
                s = syms[j]
                if s[0] < v0 + 4096 and s[0] + s[1] > v0:
                    ov = min(s[0]+s[1], v0+4096) - max(s[0], v0)
                    groups[(n, group(s[2]))] += ov
                j -= 1
for (n, g), b in groups.most_common(60):
    print(f"{b/1024:8.1f} kB {n} {g}")
