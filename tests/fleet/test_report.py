"""The fleet report's reading of the daemon's log lines and of the stand-in's
counters."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "fleet"))
import report  # noqa: E402


@pytest.mark.parametrize("text,seconds", [
    ("5s", 5), ("4.183726451s", 4.183726451), ("850ms", 0.85), ("1m0s", 60), ("1m2.5s", 62.5),
    ("2h0m0s", 7200), ("1.5µs", 1.5e-6), ("0s", 0), ("37.123ms", 0.037123),
])
def test_parse_duration(text, seconds):
    assert report.parse_duration(text) == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["5", "", "5s junk", "m5s", "-"])
def test_parse_duration_refuses(text):
    with pytest.raises(ValueError):
        report.parse_duration(text)


def test_rows_are_rates_between_ticks():
    base = dict(up=True, connected=0, queued=0, served=0, refused=0, abandoned=0)
    ticks = [dict(base, t=100.0, dials=10), dict(base, t=101.0, dials=30, refused=5),
             dict(base, t=103.0, dials=30, refused=5, connected=7)]
    rows = report.rows(ticks, t_up=100.5)
    assert [(r["t_return"], r["dials"], r["refused"], r["connected"]) for r in rows] == [
        (0.5, 20, 5, 0), (2.5, 0, 0, 7)]


def test_scan_logs_counts_only_lines_since_the_outage(tmp_path):
    lines = [
        'time="2026-12-16T18:00:00Z" level=info msg="Connecting to API" url="ws://x"',
        'time="2026-12-16T18:00:10Z" level=info msg="Reconnecting after backoff" backoff=5s',
        'time="2026-12-16T18:01:00Z" level=info msg="Connecting to API" url="ws://x"',
        'time="2026-12-16T18:01:01Z" level=info msg="Reconnecting after backoff" backoff=3.2s',
        'time="2026-12-16T18:01:04Z" level=info msg="Connecting to API" url="ws://x"',
        'time="2026-12-16T18:01:05Z" level=info msg="Reconnecting after backoff" backoff=9.75s',
    ]
    (tmp_path / "00000.log").write_text("\n".join(lines) + "\n")
    import datetime
    down = datetime.datetime(2026, 12, 16, 18, 0, 59, 400000, tzinfo=datetime.timezone.utc).timestamp()
    dials, first, second = report.scan_logs(str(tmp_path), 1, down)
    assert (dials, first, second) == (2, [3.2], [9.75])
