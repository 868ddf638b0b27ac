"""The console of corvane-devapi --web in a real browser, with the real daemon.

fake-pi plays the agent for the conversation, the controls and the restart;
stream_agent.py for a tool run and a long streamed answer. The stand-in's own
HTTP and WebSocket guards are checked without a browser.
"""

import http.client
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import DEVAPI, STREAM_AGENT, TOKEN, TIMEOUT, DevAPI, artefact_dir, wait_for

UI_TIMEOUT = max(TIMEOUT, 20.0)

ITEMS_JS = """
return Array.from(document.querySelectorAll('#conversation .item'))
  .map(e => [e.className, e.innerText]);
"""


def items(driver):
    return [(cls.split()[1:], text) for cls, text in driver.execute_script(ITEMS_JS)]


def wait_item(driver, kind, contains, timeout=UI_TIMEOUT, after=0):
    """The first conversation item of this kind, from index `after`, whose text contains `contains`."""
    def find():
        for i, (cls, text) in enumerate(items(driver)[after:], after):
            if kind in cls and contains in text:
                return i + 1
        return None
    return wait_for(find, timeout, f"a {kind} item with {contains!r}; have {items(driver)}")


TEXT_JS = "return document.getElementById(arguments[0]).innerText;"


def chip(driver, name):
    # Read in the page itself: an element handle can go stale while the page redraws.
    return driver.execute_script(TEXT_JS, name)


def open_console(driver, api):
    driver.get(api.console_url)
    wait_for(lambda: chip(driver, "daemon-state").startswith("daemon: connected since"), UI_TIMEOUT,
             "the page to show the daemon connected")


def type_prompt(driver, text, enter=True):
    from selenium.webdriver.common.keys import Keys
    box = driver.find_element("id", "prompt")
    box.clear()
    box.send_keys(text + (Keys.ENTER if enter else ""))


def click(driver, button):
    driver.find_element("id", button).click()


def counter(driver, name):
    return int(driver.execute_script(TEXT_JS, name))


def test_conversation_and_controls(browser, stack):
    api, daemon = stack()
    open_console(browser, api)
    assert chip(browser, "link-state") == "page: linked"

    # A prompt typed and sent with Enter, then its answer and the agent's state.
    type_prompt(browser, "hello console")
    n = wait_item(browser, "prompt", "hello console")
    wait_item(browser, "answer", "hello console", after=n)
    wait_for(lambda: chip(browser, "agent-state") == "agent: idle", UI_TIMEOUT, "the agent idle after agent_end")
    assert browser.find_element("id", "prompt").get_attribute("value") == ""
    assert json.loads(daemon.wait_pi_input(1)[0]) == {"type": "prompt", "message": "hello console"}

    # Steer: the text goes as a steered prompt and its answer shows.
    type_prompt(browser, "turn left", enter=False)
    click(browser, "btn-steer")
    n = wait_item(browser, "steer", "turn left")
    wait_item(browser, "answer", "turn left", after=n)
    assert json.loads(daemon.wait_pi_input(2)[1]) == {"type": "prompt", "message": "turn left",
                                                      "streamingBehavior": "steer"}

    # Abort: the daemon interrupts the agent's work (SIGINT to the child the
    # agent forked, not to the agent) and sends the command; the page shows
    # both, the child's answer to the interrupt and the agent's to the command.
    type_prompt(browser, "__fork")
    n = wait_item(browser, "event", '"type":"forked"')
    click(browser, "btn-abort")
    n = wait_item(browser, "control", "→ abort", after=n)
    wait_item(browser, "life", "daemon interrupted the agent's work (SIGINT to 1 process)", after=n)
    wait_item(browser, "event", '"type":"grandchild_interrupted"', after=n)
    wait_item(browser, "control", "← abort ok", after=n)
    click(browser, "btn-abort-bash")
    n = wait_item(browser, "control", "→ abort_bash", after=n)
    wait_item(browser, "life", "daemon interrupted the agent's work (SIGINT to 0 processes)", after=n)
    wait_item(browser, "control", "← abort_bash ok", after=n)
    click(browser, "btn-new-session")
    wait_item(browser, "control", "← new_session ok", after=n)

    # Any JSON as it is: fake-pi refuses an unknown command, shown as an error.
    raw = browser.find_element("id", "raw-json")
    raw.send_keys('{"type":"bogus","x":1}')
    click(browser, "btn-send-raw")
    n = wait_item(browser, "control", 'sent: {"type":"bogus","x":1}')
    wait_item(browser, "error", "← unknown failed", after=n)
    assert json.loads(daemon.pi_input()[-1]) == {"type": "bogus", "x": 1}

    # Lines that are not typed JSON come wrapped as agent_event; the page
    # shows what is inside: plain lines as output (in one block), other JSON
    # as a response.
    type_prompt(browser, "__emit 2 40 plain")
    n = wait_item(browser, "output", "x" * 40 + "\n" + "x" * 40)
    type_prompt(browser, "__emit 1 30 untyped")
    n = wait_item(browser, "event", '{"data":"' + "x" * 19 + '"}', after=n)
    assert items(browser)[n - 1][1].splitlines()[0] == "RESPONSE"

    # Counters agree with what crossed: 9 messages out, everything fake-pi
    # printed in (3 + 3, forked and grandchild_interrupted, a response for
    # each abort, 1 + 1 responses, 2 + 1 emitted lines and 2 emit_done), and
    # the agent_started event of the start before the connection.
    wait_for(lambda: counter(browser, "count-out-msgs") == 9, UI_TIMEOUT, "9 messages out")
    wait_for(lambda: counter(browser, "count-in-msgs") == 18, UI_TIMEOUT,
             f"18 messages in; page shows {counter(browser, 'count-in-msgs')}")
    assert api.messages == 18
    assert counter(browser, "count-agent-errors") == 0

    # The raw view lists both ways; the type filter keeps one type.
    from selenium.webdriver.support.ui import Select
    rows = browser.execute_script(
        "return Array.from(document.querySelectorAll('#raw-body .rrow')).map(r => r.innerText)")
    assert any("message_update" in r for r in rows) and any("steer" in r for r in rows), rows
    Select(browser.find_element("id", "raw-type")).select_by_value("response")
    wait_for(lambda: browser.execute_script(
        "const r = Array.from(document.querySelectorAll('#raw-body .rrow'));"
        "return r.length === 4 && r.every(x => x.children[2].textContent === 'response')"),
        UI_TIMEOUT, "only the 4 response rows")
    Select(browser.find_element("id", "raw-type")).select_by_value("")
    browser.save_screenshot(os.path.join(artefact_dir(), "console-conversation.png"))


def test_agent_exit_and_restart(browser, stack):
    api, daemon = stack()
    open_console(browser, api)
    type_prompt(browser, "first")
    wait_item(browser, "answer", "first")
    first_pid = daemon.pi_pid_value()

    type_prompt(browser, "__exit 0")
    n = wait_item(browser, "life", "agent exited (status 0)")
    wait_for(lambda: chip(browser, "agent-state") == "agent: exited (status 0)", UI_TIMEOUT, "agent: exited")

    # The exit and the start come from the daemon's events, in order with
    # the agent's lines; the log's restart line may land anywhere.
    type_prompt(browser, "back again")
    p = wait_item(browser, "prompt", "back again", after=n)
    started = wait_item(browser, "life", "agent started (pid", after=p)
    assert started < wait_item(browser, "answer", "back again", after=p)
    wait_item(browser, "life", "agent not running: restarting it", after=n)
    wait_for(lambda: chip(browser, "agent-state") == "agent: idle", UI_TIMEOUT, "agent: idle after the restart")
    second_pid = wait_for(daemon.pi_pid_value)
    assert second_pid != first_pid
    assert items(browser)[started - 1][1].endswith(f"agent started (pid {second_pid}): for a prompt")


def test_daemon_disconnect_and_page_opened_later(browser, stack):
    api, daemon = stack()
    wait_for(lambda: daemon.find("Connected to API"), UI_TIMEOUT, "the daemon to connect")
    # Traffic before any page is open is replayed to a page opened later.
    api.proc.stdin.write('{"type":"prompt","content":"before the page"}\n')
    api.proc.stdin.flush()
    wait_for(lambda: api.messages >= 4, UI_TIMEOUT, "fake-pi's answer")
    open_console(browser, api)
    n = wait_item(browser, "prompt", "before the page")
    assert "from the terminal" in items(browser)[n - 1][1].lower()
    wait_item(browser, "answer", "before the page", after=n)
    # fake-pi's 3 lines and the agent_started event of its start.
    wait_for(lambda: counter(browser, "count-in-msgs") == 4 and counter(browser, "count-out-msgs") == 1,
             UI_TIMEOUT, "the counters of the history shown to a page opened later")

    import signal
    daemon.signal(signal.SIGTERM)
    assert daemon.wait_exit() == 0
    wait_item(browser, "life", "daemon disconnected")
    wait_for(lambda: chip(browser, "daemon-state").startswith("daemon: not connected since"), UI_TIMEOUT,
             "daemon: not connected")
    type_prompt(browser, "into the void")
    wait_item(browser, "error", "not sent (daemon not connected)")


def expected_stream(updates):
    """What stream_agent.py sends for __stream N: bytes of its updates, final text."""
    lines = subprocess.run([sys.executable, STREAM_AGENT], input=json.dumps(
        {"type": "prompt", "message": f"__stream {updates}"}) + "\n",
        capture_output=True, text=True, check=True).stdout.splitlines()
    final_text = json.loads(lines[-1])["messages"][0]["content"][0]["text"]
    return sum(len(x) for x in lines if '"message_update"' in x[:30]), final_text


def last_answer(driver, updates):
    """(label, text) of the last answer once it has all its updates and has ended."""
    got = driver.execute_script("""
      const a = Array.from(document.querySelectorAll('#conversation .item.answer')).pop();
      return a ? [a.querySelector('.label').textContent, a.querySelector('.body').innerText] : null;""")
    if got and got[0].startswith(f"answer · {updates} updates") and "streaming" not in got[0]:
        return got
    return None


def test_tool_run_and_long_stream(browser, stack):
    api, daemon = stack(pi_cli_path=STREAM_AGENT)
    open_console(browser, api)

    # A tool run: name, arguments, status, and the result folded away.
    type_prompt(browser, "__tool")
    n = wait_item(browser, "tool", "bash")
    wait_for(lambda: "done" in items(browser)[n - 1][1], UI_TIMEOUT, "the tool done")
    cls, text = items(browser)[n - 1]
    assert "ls -la /srv/project" in text and "result (" in text
    assert browser.execute_script(
        "return document.querySelectorAll('#conversation .item.tool details')[0].open") is False

    # A tool the user aborts shows as aborted, not failed.
    type_prompt(browser, "__slow_tool")
    slow = wait_item(browser, "tool", "sleep 600", after=n)
    wait_for(lambda: "running" in items(browser)[slow - 1][1], UI_TIMEOUT, "the slow tool running")
    click(browser, "btn-abort")
    wait_for(lambda: "aborted" in items(browser)[slow - 1][1], UI_TIMEOUT, "the slow tool aborted")
    cls, text = items(browser)[slow - 1]
    assert "error" not in cls and "failed" not in text, (cls, text)

    # An agent_error is counted and highlighted.
    type_prompt(browser, "__agent_error 3 lines dropped")
    wait_item(browser, "error", "3 lines dropped")
    wait_for(lambda: counter(browser, "count-agent-errors") == 1, UI_TIMEOUT, "the agent_error counted")

    # A short streamed answer in the agent's own shapes, drawn from its last
    # update; this view is the README's picture.
    type_prompt(browser, "__stream 60 200")
    _, shown = wait_for(lambda: last_answer(browser, 60), UI_TIMEOUT, "the short answer complete")
    assert shown.strip() == expected_stream(60)[1].strip()
    browser.save_screenshot(os.path.join(artefact_dir(), "console.png"))

    # A 2,000-token answer: 2,000 updates, each the whole answer so far, at
    # 400 tokens a second (faster than a model writes; unpaced, the daemon
    # would refuse lines once the stand-in's reads fall behind).
    # A heartbeat on the page's main thread measures its longest stall.
    browser.execute_script("""
      const hb = window.heartbeat = {last: performance.now(), maxGap: 0};
      hb.timer = setInterval(() => { const t = performance.now();
        hb.maxGap = Math.max(hb.maxGap, t - hb.last); hb.last = t; }, 20);""")
    updates, rate = 2000, 400
    stream_bytes, final_text = expected_stream(updates)
    mark = browser.execute_script("return window.corvaneConsole.model().rawSeq")
    started = time.monotonic()
    type_prompt(browser, f"__stream {updates} {rate}")
    shown_label, shown_text = wait_for(
        lambda: last_answer(browser, updates), 120, every=0.02,
        what=lambda: f"the long answer drawn in full; last items {items(browser)[-3:]!r:.600}; "
                     f"daemon dropped: {len(daemon.find('Output handler error'))} lines")
    page_seconds = time.monotonic() - started
    assert shown_text.strip() == final_text.strip()
    figures = browser.execute_script("""
      clearInterval(window.heartbeat.timer);
      const m = window.corvaneConsole.model(), st = window.corvaneConsole.stats;
      const updates = m.raw.filter(e => e.id > arguments[0] && e.ty === 'message_update');
      return {maxGapMs: window.heartbeat.maxGap, renders: st.renders, maxRenderMs: st.maxRenderMs,
              lagMs: st.updateLagMs, updatesListed: updates.length,
              updatesKeptInFull: updates.filter(e => e.text !== null).length,
              streamFirstT: updates.length ? updates[0].t : null,
              streamLastT: updates.length ? updates[updates.length - 1].t : null};""", mark)
    figures.update(updates=updates, stream_bytes=stream_bytes, page_seconds=round(page_seconds, 3))
    # The stand-in's receive times bound the page: the answer is drawn at
    # most a moment after its last update reached corvane-devapi.
    figures["delivery_seconds"] = (figures["streamLastT"] - figures["streamFirstT"]) / 1000
    with open(os.path.join(artefact_dir(), "console-long-stream.json"), "w") as f:
        json.dump(figures, f, indent=2)
    print("long stream:", json.dumps(figures))
    assert figures["updatesListed"] == updates
    assert figures["updatesKeptInFull"] == 1, "only the latest update of a message stays in memory"
    # Drawn every 200 ms, the answer trails its last update by a fraction of
    # a second; a page that redraws on every update falls seconds behind the
    # stream (about 6 s on a loaded 2-core machine). Bounds allow for load.
    assert figures["lagMs"] is not None and figures["lagMs"] < 2500, figures
    assert figures["maxGapMs"] < 2000, f"the page froze for {figures['maxGapMs']:.0f} ms"
    # The counters are drawn with the rest, a few times a second: they catch
    # up with the stand-in's count shortly.
    wait_for(lambda: counter(browser, "count-in-msgs") == api.messages, UI_TIMEOUT,
             lambda: f"the page to count {api.messages} messages in; shows {counter(browser, 'count-in-msgs')}")

    # In the raw list, the last update opens in full, an earlier one says why not.
    from selenium.webdriver.support.ui import Select
    # The filter redraws the list at the page's next draw: until then the
    # unfiltered rows are still there, so wait for the filtered ones and click
    # rows looked up at the click.
    Select(browser.find_element("id", "raw-type")).select_by_value("message_update")
    wait_for(lambda: browser.execute_script("""
      const r = document.querySelectorAll('#raw-body .rrow');
      return r.length === 300 && [...r].every(x => x.children[2].textContent === 'message_update');"""),
             UI_TIMEOUT, "300 update rows, and only those")
    click_row = "const r = document.querySelectorAll('#raw-body .rrow'); r[arguments[0] < 0 ? r.length - 1 : 0].click()"
    browser.execute_script(click_row, -1)
    detail = browser.find_element("id", "raw-detail").text
    assert '"type": "message_update"' in detail and final_text[-40:] in detail, detail[:300]
    browser.execute_script(click_row, 0)
    assert "a later update of the same message replaced this one" in browser.find_element("id", "raw-detail").text
    browser.execute_script(click_row, 0)
    assert not browser.find_element("id", "raw-detail").is_displayed()
    Select(browser.find_element("id", "raw-type")).select_by_value("")
    browser.save_screenshot(os.path.join(artefact_dir(), "console-long-stream.png"))


# ---- the stand-in's guards, no browser needed ----

def get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    conn.request("GET", path, headers=headers or {})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, resp.getheader("Content-Type"), body


WS_HEADERS = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


def test_http_guards():
    api = DevAPI(["--web", "--token", TOKEN])
    try:
        port = api.port
        host = {"Host": f"127.0.0.1:{port}"}
        status, ctype, body = get(port, "/", host)
        assert (status, ctype) == (200, "text/html; charset=utf-8") and b"console.js" in body
        page = body.decode()
        # Nothing loads from elsewhere: every src/href is a file of the page or inline.
        for ref in ("http://", "https://", "//cdn"):
            assert ref not in page
        cases = [
            # (path, headers, status, reason)
            ("/console.js", host, 200, "the page's script"),
            ("/console.css", host, 200, "the page's style sheet"),
            ("/nothing.js", host, 404, "not a file of the page"),
            ("/../corvane-devapi", host, 404, "outside the page's folder"),
            ("/.hidden.js", host, 404, "hidden file"),
            ("/", {"Host": f"attacker.example:{port}"}, 403, "a rebound DNS name"),
            ("/console/ws", dict(WS_HEADERS, **host, Origin="http://attacker.example"), 403,
             "a WebSocket from another site's page"),
            ("/console/ws", dict(WS_HEADERS, **host), 403, "a WebSocket without an Origin"),
            ("/console/ws", dict(WS_HEADERS, **host, Origin=f"http://127.0.0.1:{port}"), 101,
             "the page's own WebSocket"),
            ("/agent/connect?token=wrong", dict(WS_HEADERS, **host), 403, "the daemon's path keeps its token"),
            ("/agent/connect?token=" + TOKEN, dict(WS_HEADERS, **host), 101, "the daemon's path"),
        ]
        for path, headers, want, reason in cases:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
            conn.request("GET", path, headers=headers)
            got = conn.getresponse().status
            conn.close()
            assert got == want, f"{reason}: {path} gave {got}, want {want}"
    finally:
        api.stop()


def test_without_web_nothing_is_served_and_web_is_loopback_only():
    api = DevAPI(["--token", TOKEN])
    try:
        assert api.console_url is None
        assert get(api.port, "/", {"Host": f"127.0.0.1:{api.port}"})[0] == 404
    finally:
        api.stop()
    r = subprocess.run([sys.executable, DEVAPI, "--web", "--host", "0.0.0.0", "--port", "0"],
                       capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert r.returncode == 2 and "loopback only" in r.stderr
