"""corvane-agent as a whole: a loopback API, the daemon, fake-pi as its agent CLI."""

import json
import os
import signal
import socket
import ssl
import subprocess
import time

import pytest

from conftest import TOKEN
from harness import TIMEOUT, ApiServer, Daemon, is_startup_state, lifecycle, make_cert, process_alive, wait_until


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_type(t):
    def pred(raw):
        try:
            msg = json.loads(raw)
        except ValueError:
            return False
        return isinstance(msg, dict) and msg.get("type") == t
    return pred


def prompt(content):
    return json.dumps({"type": "prompt", "content": content})


def agent_ready(api):
    """One prompt's round trip: the agent CLI has printed its start-up script
    and handles SIGINT from here on."""
    api.send(prompt("ready?"))
    got = api.recv_until(lambda m: m == b'{"type":"agent_end"}')
    assert b'{"type":"message_update","message":"ready?"}' in got


def connected_daemon(make_daemon, api, ready=True, **kw):
    d = make_daemon(api.url, **kw)
    api.wait_connected()
    d.wait_log("Connected to API")
    if ready:
        agent_ready(api)
    return d


# ---- a prompt's road both ways ----

def test_prompt_road_both_ways(api, make_daemon):
    d = connected_daemon(make_daemon, api, ready=False, debug=True)
    assert api.paths == [f"/agent/connect?token={TOKEN}"]
    start = d.mark()

    content = "Hello <b> & 'you' \u00e9\u2028"
    api.send(json.dumps({"type": "prompt", "content": content}))

    assert d.wait_pi_input(1) == [
        b'{"type":"prompt","message":"Hello \\u003cb\\u003e \\u0026 \'you\' \xc3\xa9\\u2028"}']
    got = api.recv_until(is_type("agent_end"))
    assert is_startup_state(got[0])
    got = got[1:]
    assert [json.loads(m)["type"] for m in got] == ["agent_start", "message_update", "agent_end"]
    assert json.loads(got[1])["message"] == "Hello <b> & 'you' \u00e9\u2028"
    assert d.wait_log("Received WebSocket message", start, type="prompt")
    assert d.wait_log("Sending prompt to pi CLI", start, content_length=str(len(content.encode())),
                      streaming_behavior="")


# ---- routing from the API to the agent CLI ----
#
# Each row: the payload the API sends (str: text message, bytes: binary
# message), the lines the agent CLI must receive, and the warnings logged.
# A sentinel prompt after each row marks where the row's effect ends.

UNKNOWN = "Unknown message type from API, treating as prompt"
RAW = "Failed to parse message, treating as raw prompt"

ROUTES = [
    ("chat_content_before_text", '{"type":"chat","content":"c","text":"t"}',
     [b'{"type":"prompt","message":"c"}'], []),
    ("prompt_falls_back_to_message", '{"type":"prompt","content":"","message":"m","text":"t"}',
     [b'{"type":"prompt","message":"m"}'], []),
    ("message_text_and_behaviour", '{"type":"message","text":"t","streamingBehavior":"followUp"}',
     [b'{"type":"prompt","message":"t","streamingBehavior":"followUp"}'], []),
    ("user_message_empty", '{"type":"user_message","content":""}',
     [], ["Received user message with empty content"]),
    ("steer_overrides_behaviour", '{"type":"steer","content":"s","streamingBehavior":"followUp"}',
     [b'{"type":"prompt","message":"s","streamingBehavior":"steer"}'], []),
    ("steer_without_content", '{"type":"steer"}', [], []),
    ("abort", '{"type":"abort"}', [b'{"type":"abort"}'], []),
    ("abort_bash_key_in_capitals", '{"TYPE":"abort_bash"}', [b'{"type":"abort_bash"}'], []),
    ("new_session_running", '{"type":"new_session"}', [b'{"type":"new_session"}'], []),
    ("type_differs_in_case", '{"type":"Chat","content":"x","streamingBehavior":"b"}',
     [b'{"type":"prompt","message":"x","streamingBehavior":"b"}'], [UNKNOWN]),
    ("unlisted_without_content_passes_through", '{ "type" : "other",  "n": [1, 2] }',
     [b'{ "type" : "other",  "n": [1, 2] }'], [UNKNOWN]),
    ("empty_type_passes_through", '{"x":1}', [b'{"x":1}'], [UNKNOWN]),
    ("null_passes_through", "null", [b"null"], [UNKNOWN]),
    # One API message is one line: CR and LF between tokens become spaces,
    # escapes inside strings stay as they are.
    ("line_feeds_become_spaces", '{"type":"x",\n"k":1}', [b'{"type":"x", "k":1}'], [UNKNOWN]),
    ("pretty_printed_is_one_line", '{\r\n  "type": "x",\r\n  "s": "a\\nb\\r",\r\n  "n": [\n    1\n  ]\r\n}\n',
     [b'{    "type": "x",    "s": "a\\nb\\r",    "n": [     1   ]  } '], [UNKNOWN]),
    ("invalid_utf8_passes_through", b'{"type":"zz","x":"\xff<&>"}', [b'{"type":"zz","x":"\xff<&>"}'],
     [UNKNOWN]),
    ("plain_text_is_raw_prompt", "hello world", [b'{"type":"prompt","message":"hello world"}'], [RAW]),
    ("number_is_raw_prompt", "42", [b'{"type":"prompt","message":"42"}'], [RAW]),
    ("array_is_raw_prompt", '["a"]', [b'{"type":"prompt","message":"[\\"a\\"]"}'], [RAW]),
    ("wrong_member_type_is_raw_prompt", '{"type":"prompt","content":5}',
     [b'{"type":"prompt","message":"{\\"type\\":\\"prompt\\",\\"content\\":5}"}'], [RAW]),
    # The reader turns the invalid byte into U+FFFD, which the writer keeps.
    ("invalid_utf8_and_html_in_prompt", b'{"type":"prompt","content":"a\xff<>&"}',
     [b'{"type":"prompt","message":"a\xef\xbf\xbd\\u003c\\u003e\\u0026"}'], []),
    ("invalid_utf8_raw_prompt", b"hi\xff<", [b'{"type":"prompt","message":"hi\\ufffd\\u003c"}'], [RAW]),
]


@pytest.fixture(scope="module")
def routing(tmp_path_factory):
    api = ApiServer(TOKEN).start()
    d = Daemon(tmp_path_factory.mktemp("routing"), api.url, TOKEN, debug=True).start()
    try:
        api.wait_connected()
        agent_ready(api)
        yield api, d
    finally:
        d.kill()
        api.stop()
        d.check_hygiene()


@pytest.mark.parametrize("payload,lines,warnings", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_routing_row(routing, payload, lines, warnings):
    api, d = routing
    before = len(d.pi_input())
    start = d.mark()
    sentinel = f"sentinel-{before:04d}".ljust(40, "-")  # no row's content is 40 bytes

    api.send(payload)
    api.send(prompt(sentinel))

    want_sentinel = b'{"type":"prompt","message":"%s"}' % sentinel.encode()
    got = wait_until(lambda: (lambda ls: ls if want_sentinel in ls else None)(d.pi_input()[before:]),
                     what="the sentinel prompt")
    assert got[:got.index(want_sentinel)] == lines
    end = d.wait_log("Sending prompt to pi CLI", start, content_length=str(len(sentinel)))
    with d._cv:
        window = d.lines[start:next(i for i, ln in enumerate(d.lines) if ln is end)]
    assert [ln["msg"] for ln in window if ln.get("level") == "warning"] == warnings
    assert d.pi_pid_value() is not None and not d.find("Started pi CLI process", start)
    api.drain()


def test_abort_interrupts_the_agents_work_not_the_agent(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    api.send('{"type":"prompt","content":"__fork"}')
    while not api.recv().startswith(b'{"type":"forked"'):
        pass
    start = d.mark()
    api.send('{"type":"abort"}')
    want = {b'{"type":"grandchild_interrupted"}', b'{"type":"response","command":"abort","success":true}'}
    got = []
    while not want <= set(got):
        got.append(api.recv())
    # fake-pi says so when SIGINT reaches it, before it reads the abort line.
    assert b'{"type":"interrupted"}' not in got
    fields = d.wait_log("Interrupting the agent's work", start)
    assert fields["pid"] == str(d.pi_pid_value()) and fields["signalled"] == "1"


# ---- routing from the agent CLI to the API ----

SCRIPT_STDOUT = [
    # (line printed, message the API must receive)
    (b'{ "type" : "custom", "x" : [1, 2] }', b'{ "type" : "custom", "x" : [1, 2] }'),
    (b'{"Type":"Cap"}', b'{"Type":"Cap"}'),
    (b'{ "a" : [1, 2], "s": "x y" }', b'{"type":"agent_event","event":"response","data":{"a":[1,2],"s":"x y"}}'),
    (b'null', b'{"type":"agent_event","event":"response","data":null}'),
    (b'{"type":"","v":1}', b'{"type":"agent_event","event":"response","data":{"type":"","v":1}}'),
    (b'{"k":"<b>&\xe2\x80\xa8"}',
     b'{"type":"agent_event","event":"response","data":{"k":"\\u003cb\\u003e\\u0026\\u2028"}}'),
    (b'[1, 2]', b'{"type":"agent_event","event":"output","data":{"text":"[1, 2]"}}'),
    (b'{"type": 5}', b'{"type":"agent_event","event":"output","data":{"text":"{\\"type\\": 5}"}}'),
    (b'{"type":"a"} junk', b'{"type":"agent_event","event":"output","data":{"text":"{\\"type\\":\\"a\\"} junk"}}'),
    (b'   ', b'{"type":"agent_event","event":"output","data":{"text":"   "}}'),
    (b'plain <>& \xff\ttext', b'{"type":"agent_event","event":"output","data":'
                              b'{"text":"plain \\u003c\\u003e\\u0026 \\ufffd\\ttext"}}'),
    (b'', None),  # empty lines are skipped
    (b'{"type":"crlf"}\r', b'{"type":"crlf"}'),
]


def test_agent_lines_reach_the_api(api, make_daemon, tmp_path):
    script = tmp_path / "script"
    script.write_bytes(b"")
    d = connected_daemon(make_daemon, api, env={"FAKE_PI_SCRIPT": str(script)})
    # Restart the agent CLI while connected so that its start-up script is
    # printed to a live connection.
    script.write_bytes(b"".join(line + b"\n" for line, _ in SCRIPT_STDOUT)
                       + b"stderr:err <line>\n" + b'{"type":"script_done"}\n')
    start = d.mark()
    api.send(prompt("__exit 0"))
    d.wait_log("Process exited normally", start)
    api.send('{"type":"new_session"}')
    got = api.recv_until(lambda m: m == b'{"type":"script_done"}')
    # The exit and the new start, each told once, before the new run's lines.
    told = [json.loads(m) for m in got if lifecycle(m)]
    assert [(m["event"], m["data"].get("cause"), m["data"].get("status")) for m in told] == [
        ("agent_exited", None, "exit status 0"), ("agent_started", "new_session", None)]
    assert got.index(next(m for m in got if lifecycle(m) == "agent_started")) == 1
    got = [m for m in got if not lifecycle(m)]
    err = b'{"type":"agent_event","event":"output","data":{"text":"err \\u003cline\\u003e"}}'
    assert err in got or err == api.recv()
    stdout_got = [m for m in got if m != err]
    assert stdout_got == [want for _, want in SCRIPT_STDOUT if want] + [b'{"type":"script_done"}']
    assert d.find("Process not running on new_session, restarting pi CLI", start)
    assert b'{"type":"new_session"}' not in d.pi_input()  # restarted, not sent


def test_output_dropped_while_not_connected(tmp_path, make_daemon):
    script = tmp_path / "script"
    script.write_bytes(b'{"type":"early1"}\nearly two\n{"type":"early3"}\n')
    port = free_port()
    d = make_daemon(f"ws://127.0.0.1:{port}", env={"FAKE_PI_SCRIPT": str(script)})
    # One warning for the run of drops; the rest are counted.
    d.wait_log("Cannot send output: not connected to API")
    d.wait_log("Reconnecting after backoff")
    assert len(d.find("Cannot send output: not connected to API")) == 1

    api = ApiServer(TOKEN, port=port).start()
    try:
        api.wait_connected()
        api.send(prompt("after"))
        got = api.recv_until(is_type("agent_end"))
        # The API hears of the gap first (the three lines), then where the
        # agent stands (its start, which is no agent line and was kept, not
        # dropped), then only new lines.
        assert json.loads(got[0]) == {"type": "agent_error",
                                      "message": "dropped 3 agent output lines: not connected"}
        assert is_startup_state(got[1])
        assert [json.loads(m)["type"] for m in got[2:]] == ["agent_start", "message_update", "agent_end"]
        line = d.wait_log("Dropped agent output lines", reason="not connected")
        assert line["count"] == "3" and line["level"] == "warning"
        assert d.find("Connection failed")
    finally:
        api.stop()


def test_the_first_start_is_held_with_the_lines_while_not_connected(tmp_path, make_daemon):
    script = tmp_path / "script"
    script.write_bytes(b'{"type":"early"}\n')
    port = free_port()
    d = make_daemon(f"ws://127.0.0.1:{port}", env={"FAKE_PI_SCRIPT": str(script)},
                    config={"hold_while_disconnected": 30})
    d.wait_log("Reconnecting after backoff")
    pid = wait_until(d.pi_pid_value, what="pid file")
    api = ApiServer(TOKEN, port=port).start()
    try:
        api.wait_connected()
        # The start, then the agent's first line, as they happened: no gap.
        first = [json.loads(api.recv()) for _ in range(2)]
        assert first == [{"type": "agent_event", "event": "agent_started",
                          "data": {"pid": pid, "resumed": False, "cause": "start"}},
                         {"type": "early"}]
    finally:
        api.stop()


# ---- the agent CLI ends and comes back ----

def test_prompt_restarts_an_exited_agent_no_earlier_than_500ms(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    d.wait_log("Started pi CLI process")
    first_pid = wait_until(d.pi_pid_value, what="pid file")
    start = d.mark()
    api.send(prompt("__exit 3"))
    d.wait_log("Process exited with error", start)

    t0 = time.monotonic()
    api.send(prompt("again"))
    got = api.recv_until(is_type("agent_end"))
    elapsed = time.monotonic() - t0
    assert elapsed >= 0.5, elapsed
    exited, started = (json.loads(m) for m in got[:2])
    assert exited["event"] == "agent_exited" and exited["data"] == {
        "pid": first_pid, "status": "exit status 3", "stopped": False, "command_lost": False}
    assert started["event"] == "agent_started" and started["data"]["cause"] == "prompt"
    assert started["data"]["pid"] != first_pid and started["data"]["resumed"] is False
    got = got[2:]
    assert json.loads(got[1])["message"] == "again"
    assert d.find("Pi CLI process not running, restarting before sending prompt", start)
    assert d.pi_pid_value() != first_pid
    assert d.pi_input()[-1] == b'{"type":"prompt","message":"again"}'


def test_abort_while_agent_not_running_reports_error(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    start = d.mark()
    api.send(prompt("__exit 0"))
    d.wait_log("Process exited normally", start)
    api.send('{"type":"abort_bash"}')
    got = api.recv_until(is_type("agent_error"))
    assert got[-1] == b'{"type":"agent_error","message":"process not running"}'
    assert d.wait_log("Failed to interrupt process on abort_bash", start)["error"] == "process not running"
    assert d.wait_log("Message handler error", start)["error"] == "process not running"
    assert not d.find("Started pi CLI process", start)


# ---- the API goes away and comes back ----

def test_api_restart_mid_session(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    api.send(prompt("one"))
    api.recv_until(is_type("agent_end"))
    port = api.port
    start = d.mark()

    api.stop()
    d.wait_log("Connection failed", start)
    again = ApiServer(TOKEN, port=port).start()
    try:
        again.wait_connected()
        d.wait_log("Connected to API", start)
        again.send(prompt("two"))
        got = again.recv_until(is_type("agent_end"))
        assert json.loads(got[1])["message"] == "two"
        assert d.wait_log("Reconnecting after backoff", start)["backoff"] == "1s"
    finally:
        again.stop()


def seconds(text):
    """A logged duration below a minute ("734.5ms", "1.25s") in seconds."""
    return float(text[:-2]) / 1000 if text.endswith("ms") else float(text[:-1])


def test_reconnect_jitter_from_the_configuration(make_daemon):
    # No API: every dial fails. The delays 1s, 2s, 2s, 2s are each drawn
    # from their upper half, and logged as drawn.
    d = make_daemon(f"ws://127.0.0.1:{free_port()}", config={"reconnect_jitter": 0.5})
    exact = [1.0, 2.0, 2.0, 2.0]
    got = [seconds(d.wait_log("Reconnecting after backoff", count=i + 1)["backoff"]) for i in range(len(exact))]
    for g, e in zip(got, exact):
        assert e / 2 <= g <= e, got
    assert got != exact


# ---- shutdown ----

SIGNALS = [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")]


@pytest.mark.parametrize("sig,name", SIGNALS, ids=["SIGTERM", "SIGINT"])
def test_signal_while_connected(api, make_daemon, sig, name):
    d = connected_daemon(make_daemon, api)
    d.wait_log("Started pi CLI process")
    pid = wait_until(d.pi_pid_value, what="pid file")
    start = d.mark()

    d.signal(sig)
    assert d.wait_exit() == 0
    msgs = d.msgs(start)
    assert d.find("Received signal, shutting down")[0]["signal"] == name
    # The agent gets SIGTERM before the signal is logged, so its exit may be
    # logged first; the connection is closed after it, and last of all.
    order = ["Received signal, shutting down", "Closed the connection to API", "Agent wrapper stopped"]
    assert [m for m in msgs if m in order] == order
    assert msgs[-1] == "Agent wrapper stopped"
    assert not [ln for ln in d.lines[start:] if ln.get("level") == "error"], msgs
    assert not process_alive(pid)
    # The API heard of the agent's end, then the daemon's close: going away.
    got = [json.loads(m) for m in api.drain()]
    assert got and got[-1]["type"] == "agent_event" and got[-1]["event"] == "agent_exited", got
    assert got[-1]["data"]["pid"] == pid and got[-1]["data"]["stopped"] is True
    wait_until(lambda: api.close_codes, what="the connection's end")
    assert api.close_codes == [1001]


@pytest.mark.parametrize("sig,name", SIGNALS, ids=["SIGTERM", "SIGINT"])
def test_signal_while_backing_off(make_daemon, sig, name):
    d = make_daemon(f"ws://127.0.0.1:{free_port()}", reconnect=30, max_reconnect=60)
    d.wait_log("Reconnecting after backoff", backoff="30s")
    pid = wait_until(d.pi_pid_value, what="pid file")

    t0 = time.monotonic()
    d.signal(sig)
    assert d.wait_exit() == 0
    assert time.monotonic() - t0 < 5
    assert d.wait_log("Received signal, shutting down")["signal"] == name
    msgs = d.msgs()
    assert msgs.index("Received signal, shutting down") < msgs.index("Agent wrapper stopped")
    assert not process_alive(pid)


def test_second_signal_during_shutdown_changes_nothing(api, make_daemon):
    d = connected_daemon(make_daemon, api)
    d.signal(signal.SIGINT)
    d.wait_log("Received signal, shutting down")
    if d.proc.poll() is None:
        d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert len(d.find("Received signal, shutting down")) == 1
    assert d.find("Agent wrapper stopped")


def test_missing_agent_executable(api, make_daemon, tmp_path):
    d = make_daemon(api.url, pi_cli_path=str(tmp_path / "no-such-pi"))
    assert d.wait_exit() == 1
    msgs = d.msgs()
    assert msgs.index("Starting message bridge") < msgs.index("Bridge error")
    assert d.find("Bridge error")[0]["error"].startswith("failed to start process: ")
    assert "Agent wrapper stopped" not in msgs
    assert "Connecting to API" not in msgs
    assert api.paths == [] and api.refused == []


# ---- the endpoint ----

def test_url_is_built_verbatim(make_daemon):
    token = "t&x=1/%41"
    api = ApiServer(token).start()
    try:
        d = make_daemon(api.url + "/", token=token)
        api.wait_connected()
        assert api.paths == ["//agent/connect?token=t&x=1/%41"]
        assert token.encode() not in b"\n".join(d.raw)
    finally:
        api.stop()


@pytest.mark.parametrize("source", ["agent_token_file", "credential"])
def test_token_from_its_own_file_reaches_the_api(api, make_daemon, tmp_path, source):
    # CRLF as an editor on another system may leave it; neither byte is the token's.
    secret = tmp_path / "secret"
    secret.mkdir(mode=0o700)
    (secret / "agent_token").write_bytes(TOKEN.encode() + b"\r\n")
    (secret / "agent_token").chmod(0o600)
    if source == "credential":
        kw = {"config": {"agent_token": None}, "env": {"CREDENTIALS_DIRECTORY": str(secret)}}
    else:
        kw = {"config": {"agent_token": None, "agent_token_file": str(secret / "agent_token")}}
    d = make_daemon(api.url, **kw)
    api.wait_connected()
    assert api.paths == [f"/agent/connect?token={TOKEN}"]
    assert not d.find("Token file is readable by others")


def test_wrong_token_is_refused_and_retried(api, make_daemon):
    d = make_daemon(api.url, token="not-the-token")
    line = d.wait_log("Connection failed")
    assert line["error"].startswith("dial failed with status 403")
    d.wait_log("Reconnecting after backoff")
    assert api.refused and not api.paths


def test_wss_prompt(make_daemon, tmp_path):
    """wss:// works from the built binary: a prompt reaches the agent over a
    TLS connection checked against the CA it is given."""
    ca, cert, key = make_cert(tmp_path)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    secure = ApiServer(TOKEN, ssl_context=ctx).start()
    try:
        env = {"SSL_CERT_FILE": ca}
        d = make_daemon(secure.url, env=env, sub="wss")
        secure.wait_connected()
        d.wait_log("Connected to API")
        secure.send(json.dumps({"type": "prompt", "message": "over tls"}))
        d.wait_pi_input(1)
    finally:
        secure.stop()


def _peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_compressed_message_inflating_past_the_limit_ends_the_connection(api, make_daemon):
    """A frame of about 1 MiB that inflates to 1 GiB, against a 64 KiB
    max_message_bytes: the daemon closes with 1009 once the limit is passed,
    and its memory stays where an idle daemon's is (the same build, connected
    and idle: a sanitizer build's own overhead counts on both sides)."""
    idle = make_daemon(api.url, config={"compression": True, "max_message_bytes": 65536}, sub="idle")
    api.wait_connected()
    idle.wait_log("Connected to API")
    time.sleep(0.5)
    idle_peak = _peak_rss_kib(idle.proc.pid)
    server_py = os.path.join(os.path.dirname(__file__), "..", "connection", "ws_server.py")
    server = subprocess.Popen(["/usr/bin/python3", "-u", server_py, "--deflate", "full", "--bomb", str(1 << 30)],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        d = make_daemon(f"ws://127.0.0.1:{port}", config={"compression": True, "max_message_bytes": 65536})
        line = d.wait_log("WebSocket read error")
        assert line["error"] == "websocket: close 1009 (message too big)"
        d.wait_log("Connection failed")
        assert _peak_rss_kib(d.proc.pid) < idle_peak + 16 * 1024, (idle_peak, _peak_rss_kib(d.proc.pid))
    finally:
        server.kill()
        server.wait(TIMEOUT)


# ---- the developer's API stand-in ----

# The daemon's compression key against the stand-in, which accepts the offer
# unless told not to; the "connected" event names what was agreed.
@pytest.mark.parametrize("compression,devapi_args,agreed", [
    (False, [], ""),
    (True, [], "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15"),
    (True, ["--no-compression"], ""),
], ids=["off", "on", "declined"])
def test_devapi_drives_the_daemon(make_daemon, compression, devapi_args, agreed):
    devapi = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "corvane-devapi")
    p = subprocess.Popen(["/usr/bin/python3", devapi, "--jsonl", "--port", "0", "--token", TOKEN, *devapi_args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        def event():
            return json.loads(p.stdout.readline())

        listening = event()
        assert listening["event"] == "listening"
        make_daemon(f"ws://127.0.0.1:{listening['port']}", config={"compression": compression})
        connected = event()
        assert connected["event"] == "connected"
        assert connected["compression"] == agreed
        assert is_startup_state(event()["data"])
        p.stdin.write(prompt("via devapi").encode() + b"\n")
        p.stdin.flush()
        got = [event() for _ in range(3)]
        assert [json.loads(e["data"])["type"] for e in got] == ["agent_start", "message_update", "agent_end"]
        assert json.loads(got[1]["data"])["message"] == "via devapi"
    finally:
        p.kill()
        p.wait(TIMEOUT)
