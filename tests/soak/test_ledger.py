"""The soak's accounting (tools/soak/ledger.py): the books must balance only
when every missing line is counted or lies where a loss is allowed, and
must catch altered, repeated and reordered lines."""

import json
import os
import sys
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "soak"))

import ledger as L  # noqa: E402
from agent import make_line  # noqa: E402

INC = "123x00abcd"


def record(seq, kind, line, t=100.0, group=1, stream="o"):
    return f"L {seq} {stream} {kind} {len(line)} {zlib.crc32(line)} {t} {group}"


def as_output(text_bytes):
    """The daemon's message for a plain line (invalid bytes replaced)."""
    return json.dumps({"type": "agent_event", "event": "output",
                       "data": {"text": text_bytes.decode("utf-8", "replace")}},
                      separators=(",", ":")).encode()


def as_response(line):
    return b'{"type":"agent_event","event":"response","data":' + line + b"}"


# ---- lines printed and delivered ----

@pytest.mark.parametrize("kind,wrap,outcome", [
    ("t", lambda b: b, "delivered"),
    ("u", as_response, "delivered"),
    ("p", as_output, "delivered"),
    ("b", as_output, "delivered"),
    ("d", as_response, "delivered"),
    ("t", lambda b: b[:-3] + b'Q"}', "corrupted"),          # a byte changed
    ("t", lambda b: b[:100] + b[101:], "corrupted"),         # a byte missing
    ("p", lambda b: b, "corrupted"),                          # plain text not wrapped
    ("u", lambda b: b, "corrupted"),                          # untyped JSON not wrapped
    ("b", lambda b: as_output(b.replace(b" end", b"")), "corrupted"),  # cut short
])
def test_each_kind_of_line_checked_against_its_record(kind, wrap, outcome):
    size = 50 if kind == "d" else 300
    line = make_line(INC, 1, kind, size, "o")
    for record_first in (True, False):
        lg = L.Ledger()
        if record_first:
            lg.add_record(INC, record(1, kind, line))
            lg.add_message(wrap(line), 1, 0.0)
        else:
            lg.add_message(wrap(line), 1, 0.0)
            lg.add_record(INC, record(1, kind, line))
        assert (lg.delivered, len(lg.corrupted)) == ((1, 0) if outcome == "delivered" else (0, 1))
        assert list(lg.lost_lines()) == [] and lg.unrecorded() == 0


def test_a_line_cut_at_an_agent_kill_is_delivered_cut_short():
    line = make_line(INC, 1, "m", 32768, "o")
    lg = L.Ledger()
    lg.add_record(INC, record(1, "m", line))
    lg.add_message(as_output(line[: len(line) // 2]), 1, 0.0)
    assert (lg.partial, lg.delivered, lg.corrupted) == (1, 0, [])


def test_repeats_reordering_and_strangers_are_faults():
    lg = L.Ledger()
    lines = {i: make_line(INC, i, "t", 100, "o") for i in range(1, 5)}
    err = make_line(INC, 5, "p", 100, "e")
    for i, line in lines.items():
        lg.add_record(INC, record(i, "t", line))
    lg.add_record(INC, record(5, "p", err, stream="e"))
    for i in (1, 3, 2, 3):
        lg.add_message(lines[i], 1, 0.0)
    lg.add_message(as_output(err), 1, 0.0)  # the other stream keeps its own order
    lg.add_message(b'{"type":"agent_event","event":"output","data":{"text":"Traceback"}}', 1, 0.0)
    assert lg.duplicates == 1
    assert lg.out_of_order == 1
    assert len(lg.unnumbered) == 1
    assert [seq for _s, seq, _r in lg.lost_lines()] == [4]


def test_a_late_read_of_a_left_connection_is_told_from_reordering():
    # Lines 1-6; 2 and 3 were in the kernel when connection 1 was given up,
    # and the API reads them after 4 arrived on connection 2: late, not
    # reordered. 5 then comes after 6 on one connection: reordered. So
    # does 1 on a connection newer than 6's: the daemon sent it again.
    lg = L.Ledger()
    lines = {i: make_line(INC, i, "t", 100, "o") for i in range(1, 7)}
    for i, line in lines.items():
        lg.add_record(INC, record(i, "t", line))
    for i, conn in ((4, 2), (2, 1), (3, 1), (6, 2), (5, 2)):
        lg.add_message(lines[i], conn, 0.0)
    assert (lg.late_on_older_connection, lg.out_of_order) == (2, 1)
    assert [(d["seq"], d["conn"], d["after_seq"], d["after_conn"]) for d in lg.late_details] == [(2, 1, 4, 2), (3, 1, 4, 2)]
    assert [(d["seq"], d["after_seq"]) for d in lg.out_of_order_details] == [(5, 6)]
    lg.add_message(lines[1], 3, 0.0)
    assert (lg.late_on_older_connection, lg.out_of_order) == (2, 2)


def test_drop_notices_and_other_errors_are_told_apart():
    lg = L.Ledger()
    lg.add_message(b'{"type":"agent_error","message":"dropped 12 agent output lines: not connected"}', 3, 5.0)
    lg.add_message(b'{"type":"agent_error","message":"dropped 1 agent output lines: line too long"}', 3, 6.0)
    lg.add_message(b'{"type":"agent_error","message":"failed to restart pi CLI"}', 3, 7.0)
    # The daemon's lifecycle events are its own, like the notices: counted,
    # not taken for agent lines without a marker.
    lg.add_message(b'{"type":"agent_event","event":"agent_started","data":{"pid":7,"resumed":false,"cause":"start"}}',
                   3, 8.0)
    lg.add_message(b'{"type":"agent_event","event":"agent_exited","data":{"pid":7,"status":"signal: killed",'
                   b'"stopped":false,"command_lost":false}}', 3, 9.0)
    assert lg.notices == [(5.0, 3, 12, "not connected"), (6.0, 3, 1, "line too long")]
    assert len(lg.other_errors) == 1
    assert lg.lifecycle == {"agent_started": 1, "agent_exited": 1}
    assert lg.unnumbered == []


# ---- the daemon's log ----

def test_log_lines_about_drops():
    cases = [
        ('level=error msg="Output handler error" error="send buffer full" source=stdout',
         ("first", "send buffer full", 1)),
        ('level=warning msg="Cannot send output: not connected to API"', ("first", "not connected", 1)),
        ('level=error msg="Error reading process output" error="line too long: 1048576 bytes without '
         'a line feed, skipping to the next line" source=stdout', ("first", "line too long", 1)),
        ('level=warning msg="Dropped agent output lines" count=213 reason="not connected"',
         ("ended", "not connected", 213)),
        ('level=error msg="Output handler error" error="process not running"', None),
        ('level=info msg="Connected to API"', None),
    ]
    for line, want in cases:
        assert L.drop_event(L.parse_log_line('time="2026-01-01T00:00:00Z" ' + line)) == want, line


def test_drop_accounting_counts_whole_episodes_and_the_open_one():
    ev = [(1.0, "first", "not connected", 1), (2.0, "ended", "not connected", 40),
          (3.0, "ended", "send buffer full", 7), (3.0, "first", "send buffer full", 1),  # logged out of order
          (4.0, "first", "not connected", 1)]  # still open at the stop
    acc = L.drop_accounting(ev, {"not connected": 45})
    assert acc["not connected"]["closed"] == 40 and acc["not connected"]["open"] == 1
    # The API was already told of 5 lines of the open episode: they count.
    assert acc["not connected"]["counted"] == 45
    assert acc["send buffer full"]["counted"] == 7 and acc["send buffer full"]["open"] == 0
    assert L.drop_accounting(ev, {})["not connected"]["counted"] == 41


# ---- the balance of a run ----

WINDOWS = [(50.0, 60.0)]


def lost_at(*times):
    return [(t, (INC, i)) for i, t in enumerate(times)]


@pytest.mark.parametrize("name,lost,events,notices,kill_tails,ok", [
    ("every loss counted and told", lost_at(10, 11, 12),
     [(12.5, "first", "not connected", 1), (12.5, "ended", "not connected", 3)], {"not connected": 3}, set(), True),
    ("a loss nobody counted, outside any window", lost_at(10, 11, 12),
     [(12.5, "first", "not connected", 1), (12.5, "ended", "not connected", 2)], {"not connected": 2}, set(), False),
    ("an uncounted loss at a connection failure", lost_at(10, 55),
     [(10.5, "first", "send buffer full", 1), (10.5, "ended", "send buffer full", 1)],
     {"send buffer full": 1}, set(), True),
    ("an uncounted loss at an agent kill", lost_at(10, 20), [(10.5, "first", "line too long", 1),
     (10.5, "ended", "line too long", 1)], {"line too long": 1}, {(INC, 1)}, True),
    ("more counted than lost", lost_at(10),
     [(10.5, "first", "not connected", 1), (10.5, "ended", "not connected", 2)], {"not connected": 2}, set(), False),
    ("a count the API was never told of", lost_at(10, 11),
     [(11.5, "first", "not connected", 1), (11.5, "ended", "not connected", 2)], {}, set(), False),
    ("a notice lost with a failing connection", lost_at(10, 11),
     [(55.0, "first", "not connected", 1), (55.0, "ended", "not connected", 2)], {}, set(), True),
    ("told of more than the log counts", lost_at(10, 11),
     [(11.5, "first", "not connected", 1), (11.5, "ended", "not connected", 2)], {"not connected": 3}, set(), False),
    ("episodes never closed", lost_at(10, 20),
     [(10.5, "first", "line too long", 1), (20.5, "first", "line too long", 1)], {}, set(), False),
])
def test_balance_of_a_run(name, lost, events, notices, kill_tails, ok):
    b = L.balance_run(lost, L.drop_accounting(events, notices), notices, WINDOWS, kill_tails)
    assert b["ok"] is ok, (name, b["problems"])


# ---- resources ----

@pytest.mark.parametrize("series,grew", [
    ([7000 + (i % 7) * 300 for i in range(300)], False),          # noise
    ([7000 + (2000 if i == 150 else 0) for i in range(300)], False),  # one spike
    ([7000 + 40 * i for i in range(300)], True),                  # steady growth
    ([14 + (i % 2) for i in range(300)], False),                  # a socket comes and goes
    ([7000 if i < 120 else 70000 for i in range(300)], False),    # kept after one burst
    ([7000 if i < 250 else 30000 for i in range(300)], False),    # ... late in the run
    ([7000 + 3000 * (i // 30) for i in range(300)], True),        # more after every burst
    ([14 + i // 20 for i in range(300)], True),                   # a descriptor now and then
])
def test_trend(series, grew):
    samples = [(float(i), v) for i, v in enumerate(series)]
    first, middle, last, got = L.trend(samples, 30, 0.25, 2 if series[0] < 100 else 4096)
    assert got is grew, (first, middle, last)


def test_trend_needs_enough_samples():
    assert L.trend([(float(i), 1) for i in range(20)], 30, 0.1, 0) is None
