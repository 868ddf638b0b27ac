#!/usr/bin/python3
"""The soak's agent CLI: numbers every line it prints and records it first.

Started by the daemon through `tools/soak/agent` (`agent --mode rpc`, other
arguments ignored), which starts it with SIGINT ignored. Each
start is one incarnation with an id of its own. Every line it prints carries
the marker `SOAK:<incarnation>:<seq>:<o|e>:` (seq counts the lines of the
incarnation on both streams; o = stdout, e = stderr), so the soak can tell
which line arrived, and where one is missing.

Before a group of lines is written, one record line per line is appended to
`$SOAK_AGENT_DIR/agents/<incarnation>.rec` (one write per group, flushed by
the kernel even when the process is killed right after):

  S <pid> <ppid> <time>                           the incarnation started
  L <seq> <o|e> <kind> <bytes> <crc32> <time> <group>   a line about to be printed
  E <reason> <time>                               it ends by itself (eof, exit)

kind: t typed JSON, u untyped JSON, p plain text, b invalid UTF-8, d deep
JSON, m a line cut in the middle on purpose (only its first half is written,
then the program waits to be killed). A record therefore names every line
that may have been printed; a line killed before its write is recorded but
never printed, and it can only be in the last group of a killed incarnation.

Input: the daemon's command lines. A prompt whose message starts with
`__soak ` is a directive:

  __soak flood COUNT SIZE [o|e]   COUNT lines of SIZE bytes, as fast as the pipe takes them
  __soak long SIZE                one typed line of SIZE bytes
  __soak badutf8 COUNT            plain lines with bytes that are not UTF-8
  __soak badtyped COUNT           typed lines with bytes that are not UTF-8
  __soak deep DEPTH               a JSON array nested DEPTH deep
  __soak stall SECONDS            no output for that long (input still read)
  __soak exit CODE                exits with that status
  __soak midline                  writes half of a 32 KiB line and waits

Other prompts print agent_start, message_update and agent_end; steer prints a
message_update; abort, abort_bash and new_session print a response; SIGINT
prints {"type":"interrupted"}. Background: typed lines at $SOAK_AGENT_RATE
lines/s (default 30) of 60..1500 bytes, one in 20 as plain text on stderr.
EOF on stdin ends the program at once.
"""

import signal

# An abort may come at any time, even while the interpreter is still starting:
# from here on SIGINT is noted, never the end of the program.
signal.signal(signal.SIGINT, lambda _signo, _frame: None)

import json  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import selectors  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402

MARK = "SOAK:{inc}:{seq}:{stream}:"


def make_line(inc, seq, kind, size, stream):
    """Line `seq` of incarnation `inc`, of `kind`, about `size` bytes, without LF."""
    mark = MARK.format(inc=inc, seq=seq, stream=stream)
    if kind in ("t", "m"):
        head = '{"type":"soak_line","id":"' + mark + '","pad":"'
        return (head + "x" * max(0, size - len(head) - 2) + '"}').encode()
    if kind == "u":
        head = '{"id":"' + mark + '","pad":"'
        return (head + "y" * max(0, size - len(head) - 2) + '"}').encode()
    if kind == "p":
        head = mark + " plain text "
        return (head + "z" * max(0, size - len(head))).encode()
    if kind == "b":
        return mark.encode() + b" bad \xff\xfe \xc3\x28 \xe2\x82 \xf0\x9f\x98 \xed\xa0\x80 end"
    if kind == "B":
        # typed, so forwarded as it is but for the bytes that are not UTF-8
        return b'{"type":"soak_line","id":"' + mark.encode() + b'","pad":"bad \xff\xfe \xc3\x28 \xed\xa0\x80 end"}'
    if kind == "d":
        return ("[" * size + '"' + mark + '"' + "]" * size).encode()
    raise ValueError(kind)


class Agent:
    def __init__(self):
        base = os.environ.get("SOAK_AGENT_DIR")
        if not base:
            sys.exit("SOAK_AGENT_DIR is not set")
        self.inc = f"{os.getpid()}x{random.getrandbits(24):06x}"
        self.rng = random.Random(self.inc)
        self.seq = 0
        self.group = 0
        self.rate = float(os.environ.get("SOAK_AGENT_RATE", "30"))
        os.makedirs(os.path.join(base, "agents"), exist_ok=True)
        self.rec = os.open(os.path.join(base, "agents", self.inc + ".rec"),
                           os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self._record(f"S {os.getpid()} {os.getppid()} {time.time():.6f}\n".encode())
        tmp = os.path.join(base, f"agent.pid.{os.getpid()}")
        with open(tmp, "w") as f:
            f.write(f"{os.getpid()} {self.inc}\n")
        os.replace(tmp, os.path.join(base, "agent.pid"))
        self.stall_until = 0.0
        self.noread_until = 0.0  # stdin is not read before this
        self.interrupted = False
        self.sel = selectors.DefaultSelector()
        os.set_blocking(0, False)
        self.sel.register(0, selectors.EVENT_READ)
        self.inbuf = b""

    def _record(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.rec, view):]

    # ---- printing ----
    def _line(self, kind, size, stream):
        """The bytes of the next line (without LF)."""
        self.seq += 1
        return make_line(self.inc, self.seq, kind, size, stream)

    def emit(self, items):
        """Records, then prints, a group of (kind, size, stream) lines."""
        self.group += 1
        lines = []
        rec = []
        now = time.time()
        for kind, size, stream in items:
            line = self._line(kind, size, stream)
            rec.append(f"L {self.seq} {stream} {kind} {len(line)} {zlib.crc32(line)} {now:.6f} {self.group}\n")
            lines.append((stream, line))
        self._record("".join(rec).encode())
        for stream, line in lines:
            self._write(1 if stream == "o" else 2, line + b"\n")

    def _write(self, fd, data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                time.sleep(0.001)
            except BrokenPipeError:
                os._exit(0)

    def _interrupt_note(self):
        self.interrupted = False
        self.emit([("t", 60, "o")])

    def background(self):
        size = self.rng.randint(60, 1500)
        if self.rng.random() < 0.05:
            self.emit([("p", size, "e")])
        else:
            self.emit([("t", size, "o")])

    # ---- commands ----
    def handle(self, raw):
        try:
            msg = json.loads(raw)
        except ValueError:
            self.emit([("t", 80, "o")])
            return
        kind = msg.get("type") if isinstance(msg, dict) else None
        text = msg.get("message", "") if isinstance(msg, dict) else ""
        if kind == "prompt" and isinstance(text, str) and text.startswith("__soak "):
            self.directive(text.split()[1:])
        elif kind == "prompt":
            self.emit([("t", 80, "o"), ("t", self.rng.randint(100, 3000), "o"), ("t", 80, "o")])
        else:
            self.emit([("t", 120, "o")])

    def directive(self, words):
        op, args = (words[0], words[1:]) if words else ("", [])
        if op == "flood":
            count, size = int(args[0]), int(args[1])
            stream = args[2] if len(args) > 2 else "o"
            kind = "t" if stream == "o" else "p"
            for start in range(0, count, 64):
                self.emit([(kind, size, stream)] * min(64, count - start))
                self.poll_input(0)
        elif op == "long":
            self.emit([("t", int(args[0]), "o")])
        elif op == "badutf8":
            self.emit([("b", 0, "o")] * int(args[0]))
        elif op == "badtyped":
            self.emit([("B", 0, "o")] * int(args[0]))
        elif op == "deep":
            self.emit([("d", int(args[0]), "o")])
        elif op == "stall":
            self.stall_until = time.monotonic() + float(args[0])
        elif op == "noread":
            # Leaves its input in the pipe, as an agent that hangs would.
            self.noread_until = time.monotonic() + float(args[0])
        elif op == "exit":
            self._record(f"E exit {time.time():.6f}\n".encode())
            os._exit(int(args[0]))
        elif op == "midline":
            self.group += 1
            line = self._line("m", 32768, "o")
            self._record(f"L {self.seq} o m {len(line)} {zlib.crc32(line)} {time.time():.6f} {self.group}\n".encode())
            self._write(1, line[: len(line) // 2])
            self._record(f"M {self.seq} {time.time():.6f}\n".encode())
            while True:  # waits for the SIGKILL
                time.sleep(1)
        else:
            self.emit([("u", 100, "o")])

    # ---- the loop ----
    def poll_input(self, timeout):
        left = self.noread_until - time.monotonic()
        if left > 0:
            time.sleep(min(timeout, left))
            return
        for _key, _ev in self.sel.select(timeout):
            try:
                data = os.read(0, 1 << 16)
            except BlockingIOError:
                continue
            if not data:
                self._record(f"E eof {time.time():.6f}\n".encode())
                os._exit(0)
            self.inbuf += data
        while b"\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\n", 1)
            if line.strip():
                self.pending.append(line)

    def run(self):
        self.pending = []
        next_bg = time.monotonic()
        period = 1.0 / self.rate if self.rate > 0 else 3600.0
        while True:
            now = time.monotonic()
            stalled = now < self.stall_until
            wait = max(0.0, (self.stall_until if stalled else next_bg) - now)
            if self.pending and not stalled:
                wait = 0.0
            self.poll_input(min(wait, 0.5))
            if time.monotonic() < self.stall_until:
                continue
            if self.interrupted:
                self._interrupt_note()
            while self.pending and time.monotonic() >= self.stall_until:
                self.handle(self.pending.pop(0))
            now = time.monotonic()
            if now >= next_bg:
                self.background()
                next_bg += period
                if next_bg < now - 1.0:  # fell behind (stall, flood): no catch-up burst
                    next_bg = now + period


def main():
    agent = Agent()

    def on_sigint(_signo, _frame):
        agent.interrupted = True

    signal.signal(signal.SIGINT, on_sigint)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    agent.run()


if __name__ == "__main__":
    main()
