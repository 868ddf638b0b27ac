"""The soak's accounting: which agent line arrived, which did not, and why.

Pure bookkeeping, no I/O: the soak feeds it the agent's records (what was
printed), the messages the API received and the daemon's log lines, and at
the end asks for the balance of each daemon run:

  printed = delivered + delivered cut short (agent killed mid-line)
          + dropped and counted by the daemon (by cause, from its log)
          + lost without a count, each inside a window where that is allowed:
              in flight at a connection failure (queued or in the socket
              when the connection died; notices lost there too),
              at the daemon's stop (read but not yet sent when it exits),
              at an agent kill (recorded but not yet written).

A run passes when 0 <= uncounted <= the lost lines inside those windows:
every loss outside a window has to be one the daemon counted. Lines that
arrive twice, out of order, altered, or that nobody printed are faults of
their own.
"""

import json
import re
import statistics
import zlib

MARK_RE = re.compile(rb"SOAK:([0-9a-fx]+):(\d+):([oe]):")
NOTICE_RE = re.compile(r"^dropped (\d+) agent output lines?: (.+)$")
# The daemon's own word of where the agent stands: no agent line, no marker.
LIFECYCLE_RE = re.compile(rb'^\{"type":"agent_event","event":"(agent_started|agent_exited)"')
LOG_ITEM = re.compile(r'([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)')

CAUSES = ("send buffer full", "not connected", "line too long")

OUTPUT_PREFIX = b'{"type":"agent_event","event":"output","data":'
RESPONSE_PREFIX = b'{"type":"agent_event","event":"response","data":'


def parse_log_line(line):
    """A plain-layout log line (`key=value ...`) as a dict of text values."""
    fields = {}
    for key, value in LOG_ITEM.findall(line):
        if value.startswith('"') and len(value) >= 2:
            value = re.sub(r'\\(["\\])', r"\1", value[1:-1])
        fields[key] = value
    return fields


def drop_event(fields):
    """(kind, cause, count) for a log line about dropped agent output, else None.

    kind "first" is the line that opens an episode of drops of one cause;
    "ended" closes it with the episode's count.
    """
    msg = fields.get("msg")
    if msg == "Output handler error" and "send buffer full" in fields.get("error", ""):
        return ("first", "send buffer full", 1)
    if msg == "Cannot send output: not connected to API":
        return ("first", "not connected", 1)
    if msg == "Error reading process output" and "line too long" in fields.get("error", ""):
        return ("first", "line too long", 1)
    if msg == "Dropped agent output lines":
        try:
            count = int(fields.get("count", ""))
        except ValueError:
            count = 0
        return ("ended", fields.get("reason", "?"), count)
    return None


def drop_accounting(events, notices):
    """The drops of one daemon run, by cause, from its log and the API's notices.

    events: (time, kind, cause, count) from drop_event, in log order;
    notices: cause -> lines the API was told of.
    A "Dropped agent output lines" line closes an episode with its whole
    count, the first drop included. Every episode has one opening line, so
    openings without a closing line are the episodes still open when the
    run ended (at most one per cause: the daemon stopped inside it). An open
    episode counts its first drop, or what the API was already told of it.
    Returns cause -> {"closed": lines, "closed_ends": [(time, count)],
    "open": episodes, "counted": lines}.
    """
    out = {}
    for t, kind, cause, count in events:
        a = out.setdefault(cause, {"closed": 0, "closed_ends": [], "firsts": 0, "open": 0, "counted": 0})
        if kind == "first":
            a["firsts"] += 1
        else:
            a["closed"] += count
            a["closed_ends"].append((t, count))
    for cause, n in notices.items():
        out.setdefault(cause, {"closed": 0, "closed_ends": [], "firsts": 0, "open": 0, "counted": 0})
    for cause, a in out.items():
        a["open"] = max(0, a["firsts"] - len(a["closed_ends"]))
        told = notices.get(cause, 0)
        a["counted"] = a["closed"] + (max(a["open"], told - a["closed"]) if a["open"] else 0)
    return out


def body_of(payload):
    """(form, body) of an API message: what the agent's line became."""
    if payload.startswith(OUTPUT_PREFIX):
        try:
            text = json.loads(payload)["data"]["text"]
            return "output", text.encode("utf-8", "surrogatepass")
        except (ValueError, KeyError, TypeError):
            return "output?", payload
    if payload.startswith(RESPONSE_PREFIX) and payload.endswith(b"}"):
        return "response", payload[len(RESPONSE_PREFIX):-1]
    return "typed", payload


class Incarnation:
    def __init__(self, inc):
        self.inc = inc
        self.pid = None
        self.ppid = None
        self.start = None
        self.end = None  # "eof", "exit" when it ended by itself
        self.killed = False  # by the soak (SIGKILL)
        self.midline = None  # seq of the line cut in the middle
        self.printed = 0
        self.last_group = 0
        self.pending = {}  # seq -> (stream, kind, length, crc, time, group), not yet delivered
        self.early = {}  # seq -> delivery, delivered before its record was read
        self.seen = bytearray()
        self.last_seq = {"o": 0, "e": 0}
        self.last_conn = {"o": 0, "e": 0}  # the connection the highest line so far came on
        self.conn_of = {}  # seq -> connection it arrived on (recent lines only)


class Ledger:
    def __init__(self):
        self.incs = {}
        self.delivered = 0
        self.partial = 0
        self.corrupted = []  # (inc, seq, why)
        self.duplicates = 0
        self.duplicate_details = []  # the first 50: inc, seq, connection of each arrival
        self.out_of_order = 0
        self.out_of_order_details = []  # the first 50: inc, seq, stream, conn, and the line it came after
        # Lines that came after later ones of their stream, but on an older
        # connection: the API read, late, bytes a connection the daemon had
        # given up on (a write time-out while the API paused its reads) had
        # already handed to the kernel, while the next connection delivered
        # what followed. The daemon cannot take such bytes back; the order of
        # each connection is kept.
        self.late_on_older_connection = 0
        self.late_details = []  # the first 50, as above
        self.unnumbered = []  # payload heads of messages without a marker
        self.notices = []  # (time, conn idx, count, cause)
        self.other_errors = []  # agent_error messages that are not drop notices
        self.lifecycle = {"agent_started": 0, "agent_exited": 0}  # the daemon's lifecycle events
        self.conn_last_print = {}  # conn idx -> latest print time of a line delivered on it

    def inc(self, inc):
        s = self.incs.get(inc)
        if s is None:
            s = self.incs[inc] = Incarnation(inc)
        return s

    # ---- what the agent printed ----
    def add_record(self, inc, line):
        s = self.inc(inc)
        f = line.split()
        if not f:
            return
        if f[0] == "L":
            seq, group = int(f[1]), int(f[7])
            rec = (f[2], f[3], int(f[4]), int(f[5]), float(f[6]), group)
            s.printed += 1
            s.last_group = max(s.last_group, group)
            got = s.early.pop(seq, None)
            if got is not None:
                self._check(s, seq, rec, got)
            else:
                s.pending[seq] = rec
        elif f[0] == "S":
            s.pid, s.ppid, s.start = int(f[1]), int(f[2]), float(f[3])
        elif f[0] == "E":
            s.end = f[1]
        elif f[0] == "M":
            s.midline = int(f[1])

    # ---- what the API received ----
    def add_message(self, payload, conn_idx, now):
        if payload.startswith(b'{"type":"agent_error"'):
            try:
                text = json.loads(payload).get("message", "")
            except ValueError:
                text = ""
            m = NOTICE_RE.match(text) if isinstance(text, str) else None
            if m:
                self.notices.append((now, conn_idx, int(m.group(1)), m.group(2)))
            else:
                self.other_errors.append(payload[:300])
            return
        life = LIFECYCLE_RE.match(payload)
        if life:
            self.lifecycle[life.group(1).decode()] += 1
            return
        m = MARK_RE.search(payload)
        if m is None:
            self.unnumbered.append(payload[:300])
            return
        inc, seq, stream = m.group(1).decode(), int(m.group(2)), m.group(3).decode()
        s = self.inc(inc)
        if seq < len(s.seen) and s.seen[seq]:
            self.duplicates += 1
            if len(self.duplicate_details) < 50:
                self.duplicate_details.append({"inc": inc, "seq": seq, "conn": conn_idx, "time": now,
                                               "first_conn": s.conn_of.get(seq)})
            return
        if seq >= len(s.seen):
            s.seen.extend(b"\0" * max(seq + 1 - len(s.seen), len(s.seen)))
        s.seen[seq] = 1
        s.conn_of[seq] = conn_idx
        if len(s.conn_of) > 4096:  # only recent ones matter for the report
            for k in list(s.conn_of)[:2048]:
                del s.conn_of[k]
        if seq < s.last_seq[stream]:
            detail = {"inc": inc, "seq": seq, "stream": stream, "conn": conn_idx, "time": now,
                      "after_seq": s.last_seq[stream], "after_conn": s.last_conn[stream]}
            if conn_idx < s.last_conn[stream]:
                self.late_on_older_connection += 1
                if len(self.late_details) < 50:
                    self.late_details.append(detail)
            else:
                self.out_of_order += 1
                if len(self.out_of_order_details) < 50:
                    self.out_of_order_details.append(detail)
        else:
            s.last_seq[stream] = seq
            s.last_conn[stream] = conn_idx
        form, body = body_of(payload)
        keep = form == "output" or (form == "typed" and "\ufffd".encode() in body)
        got = (form, len(body), zlib.crc32(body), conn_idx, body if keep else None)
        rec = s.pending.pop(seq, None)
        if rec is None:
            s.early[seq] = got
        else:
            self._check(s, seq, rec, got)

    def _check(self, s, seq, rec, got):
        _stream, kind, length, crc, t, _group = rec
        form, glen, gcrc, conn_idx, body = got
        if self.conn_last_print.get(conn_idx, 0.0) < t:
            self.conn_last_print[conn_idx] = t
        expected_form = {"t": "typed", "u": "response", "p": "output", "b": "output", "B": "typed",
                         "m": "output"}.get(kind)
        if kind == "m":
            # At most the first half was written; the rest never came.
            if 0 < glen <= length // 2:
                self.partial += 1
            else:
                self.corrupted.append((s.inc, seq, f"cut line of {glen} bytes, {length // 2} written"))
            return
        if kind == "d":
            if form not in ("response", "output"):
                self.corrupted.append((s.inc, seq, f"deep JSON arrived as {form}"))
            else:
                self.delivered += 1
            return
        if form != expected_form:
            self.corrupted.append((s.inc, seq, f"kind {kind} arrived as {form}"))
            return
        if kind == "b":
            # Bytes that are not UTF-8 arrive replaced; the rest must hold.
            if body is None or not body.endswith(b" end") or "\ufffd".encode() not in body:
                self.corrupted.append((s.inc, seq, "invalid UTF-8 line altered beyond replacement"))
            else:
                self.delivered += 1
            return
        if kind == "B":
            # A typed line goes as it is, but for U+FFFD for each byte that is
            # not UTF-8 (a text frame carries valid UTF-8 only).
            if body is None or not body.endswith(b' end"}'):
                self.corrupted.append((s.inc, seq, "invalid UTF-8 in a typed line not replaced"))
            else:
                self.delivered += 1
            return
        if glen != length or gcrc != crc:
            self.corrupted.append((s.inc, seq, f"{glen} bytes crc {gcrc}, printed {length} bytes crc {crc}"))
            return
        self.delivered += 1

    # ---- the end ----
    def lost_lines(self):
        """(inc, seq, record) of every recorded line that never arrived."""
        for s in self.incs.values():
            for seq, rec in s.pending.items():
                yield s, seq, rec

    def unrecorded(self):
        return sum(len(s.early) for s in self.incs.values())


def in_windows(t, windows):
    return any(a <= t <= b for a, b in windows)


def balance_run(lost, drops, notices, windows, kill_tails):
    """The balance of one daemon run.

    lost: [(time printed, key)] lines of the run's agents that never arrived;
    drops: drop_accounting of the run; notices: cause -> lines the API was
    told of; windows: [(start, end)] times where a line (or a notice) may be
    lost without a count; kill_tails: keys of lines in the last written
    group of a killed agent.
    """
    problems = []
    counted = {cause: a["counted"] for cause, a in drops.items()}
    in_window = sum(1 for t, key in lost if key in kill_tails or in_windows(t, windows))
    uncounted = len(lost) - sum(counted.values())
    if uncounted < 0:
        problems.append(f"the daemon counted {-uncounted} more dropped lines than went missing")
    elif uncounted > in_window:
        problems.append(f"{uncounted} lines lost without a count, only {in_window} of the lost lines "
                        "lie in connection-failure, stop or agent-kill windows")
    for cause, a in drops.items():
        told = notices.get(cause, 0)
        if a["open"] > 1:
            problems.append(f"{a['open']} episodes of '{cause}' drops were never closed (no count logged)")
        if told > a["closed"] and not a["open"]:
            problems.append(f"the API was told of {told} '{cause}' drops, the log counts {a['closed']}")
        elif told < a["closed"]:
            # A notice can be lost only where a line can: in a failure window.
            allowed = sum(n for t, n in a["closed_ends"] if in_windows(t, windows))
            if a["closed"] - told > allowed:
                problems.append(f"the API was told of {told} '{cause}' drops, the log counts {a['closed']} "
                                f"({allowed} of them ended inside failure windows)")
    return {
        "lost": len(lost),
        "counted": counted,
        "notices": dict(notices),
        "open_episodes": {c: a["open"] for c, a in drops.items() if a["open"]},
        "uncounted": uncounted,
        "uncounted_allowed": in_window,
        "problems": problems,
        "ok": not problems,
    }


def trend(samples, warmup_s, rel, abs_):
    """Growth test on [(t, value)] after a warm-up.

    The samples are cut in thirds. Growth is the median of the last third
    above the first's by more than the tolerance (rel * first + abs_), rising
    through the run: the middle third's median above the first's, and the
    last's above the middle's, each by more than a quarter of the tolerance.
    One step up that then holds (memory kept after a burst), wherever in the
    run it falls, is not growth; a leak that goes on, steadily or burst by
    burst, is. Returns (first, middle, last, grew), or None with too few
    samples.
    """
    if not samples:
        return None
    t0 = samples[0][0]
    vals = [v for t, v in samples if t - t0 >= warmup_s]
    if len(vals) < 9:
        return None
    third = len(vals) // 3
    first = statistics.median(vals[:third])
    middle = statistics.median(vals[third:-third])
    last = statistics.median(vals[-third:])
    tol = first * rel + abs_
    return first, middle, last, last - first > tol and middle - first > tol / 4 and last - middle > tol / 4
