#!/usr/bin/python3
"""Figures of aborts, shutdown and resumption with the real agent CLI under
the built daemon, against the mock model on loopback. By hand:

  /usr/bin/python3 tests/realagent/measure.py [--daemon build/release/src/corvane-agent]
      [--pi PATH] [--aborts 3] [--sigterms 3] [--kills 5] [--json FILE]

It measures, on one daemon: three aborts while an answer streams and three
while a bash tool runs (a shell waiting on two background sleeps), each
followed by a prompt: whether the agent's pid stayed the same, how long the
tool's processes took to go after the abort was sent, and how long the next
prompt took to its first event from the agent (and to agent_start and
agent_end). Then, on a fresh daemon
each time: SIGTERM with a tool running (the daemon's exit time, and any
process of the agent's tree left 0 s and 1 s after it exited; what is left is
killed afterwards; the close code the API saw). Then `kill -9` of the agent
while an answer streams, a few times on one daemon: how long until the API
has the agent_exited event, and the next prompt's agent_started cause. Then,
with resume_session: a `kill -9` of the agent, a prompt, and whether the
model got the earlier turns.

Every wait is bounded; nothing leaves the machine (the agent CLI runs
offline, the model is on loopback). Prints a table and, with --json, writes
the raw figures.
"""

import argparse
import json
import os
import queue
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mock_model  # noqa: E402
import realagent  # noqa: E402
from realagent import (BOOT_TIMEOUT, Run, cmdline, descendants, is_delta, is_type, marked,  # noqa: E402
                       process_alive)


# How long the prompt after an abort may take to its first event and to its
# end (a restarted agent CLI needs several seconds to start).
NEXT_WAIT = 30.0


def drain(run):
    while True:
        try:
            run.next_event(0)
        except queue.Empty:
            return


def wait_until(cond, timeout, step=0.001):
    """Seconds until cond() held, or None after timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if cond():
            return time.monotonic() - start
        time.sleep(step)
    return None


def until_or_none(run, pred, timeout):
    try:
        return run.until(pred, timeout)
    except AssertionError:
        return None


def agent_pid_or_none(run, timeout=2):
    try:
        return run.agent_pid(timeout)
    except AssertionError:
        return None


def one_abort(run, busy, index):
    row = {"busy": busy, "n": index}
    agent = agent_pid_or_none(run)
    row["pid_before"] = agent
    tools = []
    if busy == "streaming":
        run.send({"type": "prompt", "content": "__slow 400 0.05"})
        until_or_none(run, is_delta("text_delta"), 20)
    else:
        # The shell and two sleeps, named by their sleep time.
        sleep = f"sleep 4{index}"
        run.send({"type": "prompt", "content": f"__bash {sleep} & {sleep} & wait"})
        until_or_none(run, is_type("tool_execution_start"), 20)

        def find():
            return [p for p in descendants(agent or -1) if sleep in cmdline(p)]
        wait_until(lambda: len(find()) >= 3, 10)
        tools = find()
        row["tool_pids"] = tools
    sent = run.send({"type": "abort"})
    if tools:
        row["tool_gone_s"] = wait_until(lambda: not any(process_alive(p) for p in tools), 10)
    got = until_or_none(run, is_type("response", command="abort"), 5)
    row["abort_response_s"] = (got[-1][0] - sent) if got else None
    # Let the interrupted turn end (a dead agent never ends it).
    if not (got and any(is_type("agent_end")(o) for _, o in got)):
        until_or_none(run, is_type("agent_end"), 3)
    row["agent_alive_after_abort"] = bool(agent and process_alive(agent))
    time.sleep(0.2)
    drain(run)

    sent = run.send({"type": "prompt", "content": f"after abort {busy} {index}"})
    first = until_or_none(run, lambda o: True, NEXT_WAIT)
    row["next_first_event_s"] = first[-1][0] - sent if first else None
    row["next_first_event"] = realagent.summary(first[-1][1]) if first else None
    events = first or []
    if first:
        events += until_or_none(run, is_type("agent_end"), NEXT_WAIT) or []
    starts = [t for t, o in events if is_type("agent_start")(o)]
    ends = [t for t, o in events if is_type("agent_end")(o)]
    row["next_agent_start_s"] = starts[0] - sent if starts else None
    row["next_agent_end_s"] = ends[0] - sent if ends else None
    row["next_answer"] = realagent.final_answer(events)
    row["pid_after"] = agent_pid_or_none(run)
    row["same_pid"] = row["pid_after"] == agent and agent is not None
    return row


def aborts(daemon_root, pi, model, count):
    run = Run(daemon_root, pi, model)
    run.start()
    try:
        t0 = time.monotonic()
        run.prompt("hello", timeout=BOOT_TIMEOUT)
        boot = time.monotonic() - t0
        rows = [one_abort(run, busy, i) for busy in ("streaming", "bash") for i in range(1, count + 1)]
        restarts = len(run.daemon.find("Started pi CLI process"))
        return {"boot_to_first_answer_s": boot, "rows": rows, "agent_starts": restarts}
    finally:
        run.stop(show_log=False)


def sigterm(root, pi, model, with_tool):
    run = Run(root, pi, model)
    run.start()
    row = {"with_tool": with_tool}
    try:
        run.prompt("hello", timeout=BOOT_TIMEOUT)
        agent = run.agent_pid()
        if with_tool:
            run.send({"type": "prompt", "content": "__bash sleep 35 & sleep 35 & wait"})
            until_or_none(run, is_type("tool_execution_start"), 20)
            wait_until(lambda: len([p for p in descendants(agent) if "sleep 35" in cmdline(p)]) >= 3, 10)
        tree = descendants(run.pid)
        row["tree"] = [f"{p}: {cmdline(p)}" for p in tree]
        # When the agent CLI is gone (it saves its conversation first) and
        # when the daemon has exited, polled every millisecond.
        t0 = time.monotonic()
        run.daemon.signal(signal.SIGTERM)
        agent_gone = None
        while run.daemon.proc.poll() is None and time.monotonic() - t0 < 20:
            if agent_gone is None and not process_alive(agent):
                agent_gone = time.monotonic() - t0
            time.sleep(0.001)
        row["shutdown_s"] = time.monotonic() - t0
        row["agent_gone_s"] = agent_gone
        row["status"] = run.daemon.proc.wait(1)
        wait_until(lambda: run.api.close_codes, 2)
        row["close_code"] = run.api.close_codes[-1] if run.api.close_codes else None

        def left():
            return sorted(set(p for p in tree if process_alive(p)) | set(marked(run.home.mark)))
        row["left_at_exit"] = [f"{p}: {cmdline(p)}" for p in left()]
        time.sleep(1)
        row["left_after_1s"] = [f"{p}: {cmdline(p)}" for p in left()]
        return row
    finally:
        run.stop(show_log=False)  # kills whatever was left


def kills(root, pi, model, count):
    """kill -9 mid-answer: from the kill to the API's agent_exited."""
    run = Run(root, pi, model)
    run.start()
    rows = []
    try:
        run.prompt("hello", timeout=BOOT_TIMEOUT)
        for i in range(count):
            agent = run.agent_pid()
            drain(run)
            run.send({"type": "prompt", "content": "__slow 400 0.05"})
            until_or_none(run, is_delta("text_delta"), 20)
            t0 = time.monotonic()
            os.kill(agent, signal.SIGKILL)
            got = until_or_none(run, lambda o: o.get("event") == "agent_exited", 10)
            row = {"n": i + 1, "exited_s": got[-1][0] - t0 if got else None,
                   "status": got[-1][1]["data"]["status"] if got else None}
            _, events = run.prompt(f"back {i}", timeout=BOOT_TIMEOUT)
            started = [o for _, o in events if o.get("event") == "agent_started"]
            row["next_cause"] = started[0]["data"]["cause"] if started else None
            rows.append(row)
        return rows
    finally:
        run.stop(show_log=False)


def resume(root, pi, model):
    run = Run(root, pi, model, resume_session=True)
    run.start()
    row = {}
    try:
        run.prompt("remember the word pelican", timeout=BOOT_TIMEOUT)
        first = run.agent_pid()
        mark = run.daemon.mark()
        os.kill(first, signal.SIGKILL)
        run.daemon.wait_log("Process exited with error", mark, timeout=10)
        t0 = time.monotonic()
        _, events = run.prompt("which word was it?", timeout=BOOT_TIMEOUT)
        row["restart_to_answer_s"] = time.monotonic() - t0
        row["new_pid"] = run.agent_pid() != first
        turns = mock_model.conversation_texts(model.requests[-1])
        row["request_turns"] = turns
        row["earlier_turns_reached_model"] = ("user", "remember the word pelican") in turns
        row["answer"] = realagent.final_answer(events)
        starts = run.daemon.find("Started pi CLI process")
        row["start_log_lines"] = [{k: v for k, v in s.items() if k not in ("time", "level")} for s in starts]
        return row
    finally:
        run.stop(show_log=False)


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v * 1000:.0f} ms" if v < 10 else f"{v:.1f} s"
    return str(v)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--daemon", default=os.path.join(realagent.ROOT, "build", "release", "src", "corvane-agent"))
    ap.add_argument("--pi", help="the agent CLI (default: scripts/fetch-pi)")
    ap.add_argument("--aborts", type=int, default=3, help="aborts of each kind (default 3)")
    ap.add_argument("--sigterms", type=int, default=3, help="SIGTERM runs with a tool running (default 3)")
    ap.add_argument("--kills", type=int, default=5, help="kill -9 runs mid-answer (default 5)")
    ap.add_argument("--json", metavar="FILE", help="write the raw figures here")
    opts = ap.parse_args()
    os.environ["CORVANE_AGENT"] = os.path.abspath(opts.daemon)
    pi = opts.pi
    if not pi:
        pi, reason = realagent.find_pi()
        if not pi:
            print(f"measure: no agent CLI: {reason}", file=sys.stderr)
            return 2
    model = mock_model.Model().start()
    out = {"daemon": opts.daemon, "pi": pi}
    with tempfile.TemporaryDirectory(prefix="corvane-measure-") as tmp:
        out["aborts"] = aborts(os.path.join(tmp, "aborts"), pi, model, opts.aborts)
        out["sigterm"] = [sigterm(os.path.join(tmp, f"sigterm{i}"), pi, model, True)
                          for i in range(opts.sigterms)]
        out["sigterm_idle"] = sigterm(os.path.join(tmp, "sigterm-idle"), pi, model, False)
        out["kills"] = kills(os.path.join(tmp, "kills"), pi, model, opts.kills)
        out["resume"] = resume(os.path.join(tmp, "resume"), pi, model)
    model.stop()

    a = out["aborts"]
    print(f"agent CLI up and first answer: {fmt(a['boot_to_first_answer_s'])}; "
          f"agent starts over the abort run: {a['agent_starts']}")
    print(f"{'abort while':<12}{'same pid':>9}{'tool gone':>11}{'abort resp':>12}"
          f"{'next: 1st event':>17}{'(what)':>22}{'agent_start':>13}{'agent_end':>11}")
    for r in a["rows"]:
        print(f"{r['busy'] + ' ' + str(r['n']):<12}{str(r['same_pid']):>9}{fmt(r.get('tool_gone_s')):>11}"
              f"{fmt(r['abort_response_s']):>12}{fmt(r['next_first_event_s']):>17}"
              f"{str(r['next_first_event']):>22}{fmt(r['next_agent_start_s']):>13}{fmt(r['next_agent_end_s']):>11}")
    firsts = [r["next_first_event_s"] for r in a["rows"] if r["next_first_event_s"] is not None]
    if firsts:
        print(f"next prompt's first event: median {fmt(statistics.median(firsts))}, max {fmt(max(firsts))}")
    for r in out["sigterm"] + [out["sigterm_idle"]]:
        print(f"SIGTERM ({'tool running' if r['with_tool'] else 'idle'}): status {r.get('status')}, "
              f"shutdown {fmt(r.get('shutdown_s'))} (agent gone after {fmt(r.get('agent_gone_s'))}), "
              f"close code {r.get('close_code')}, tree {len(r.get('tree', []))} processes, "
              f"left at exit {len(r.get('left_at_exit', []))}, after 1 s {len(r.get('left_after_1s', []))}"
              + (f": {r['left_after_1s']}" if r.get("left_after_1s") else ""))
    exits = [r["exited_s"] for r in out["kills"] if r["exited_s"] is not None]
    if exits:
        print(f"kill -9 mid-answer to agent_exited at the API: median {fmt(statistics.median(exits))}, "
              f"max {fmt(max(exits))} over {len(exits)}; next start's cause: "
              f"{sorted(set(str(r['next_cause']) for r in out['kills']))}")
    r = out["resume"]
    print(f"resume_session over kill -9: new pid {r.get('new_pid')}, earlier turns reached the model: "
          f"{r.get('earlier_turns_reached_model')}, answer {r.get('answer')!r}, "
          f"restart to answer {fmt(r.get('restart_to_answer_s'))}")
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
