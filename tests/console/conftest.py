"""Fixtures of the console tests: corvane-devapi --web, the built daemon
(harness of tests/e2e) whose log the stand-in follows, and one headless
Chromium driven through Selenium for the whole module."""

import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import TIMEOUT, Daemon, parse_log_line  # noqa: E402

DEVAPI = os.path.join(ROOT, "tools", "corvane-devapi")
STREAM_AGENT = os.path.join(HERE, "stream_agent.py")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
TOKEN = "c0nsole-T0KEN"

# The network is closed: no first-run tasks, no updates, no sync, no QUIC.
CHROMIUM_FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1440,900")


def pytest_configure(config):
    for var in ("CORVANE_AGENT", "FAKE_PI"):
        if not os.environ.get(var):
            raise pytest.UsageError(f"{var} must name the built binary (see tests/e2e/README.md)")


def artefact_dir():
    """Where screenshots and figures go: the test's working directory, which
    CTest sets to this folder of the build tree."""
    return os.environ.get("CORVANE_CONSOLE_ARTEFACTS", os.getcwd())


class DevAPI:
    """tools/corvane-devapi --web --jsonl as a process; its JSON lines are
    read on a thread (messages are only counted: a long stream is large)."""

    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable, DEVAPI, "--port", "0", "--jsonl", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.messages = 0
        threading.Thread(target=self._read, daemon=True).start()
        first = self.events.get(timeout=TIMEOUT)
        assert first["event"] == "listening", first
        self.port = first["port"]
        self.console_url = first.get("console")

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            if ev["event"] == "message":
                self.messages += 1
            else:
                self.events.put(ev)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)


class LoggingDaemon(Daemon):
    """The daemon of tests/e2e whose log lines also go to a file, as a
    daemon under systemd or scripts/demo writes them."""

    def __init__(self, tmp_path, log_path, **kw):
        super().__init__(tmp_path, **kw)
        self.log_path = log_path
        self._log = open(log_path, "ab", buffering=0)

    def _read(self):
        for raw in self.proc.stderr:
            self._log.write(raw)
            raw = raw.rstrip(b"\n")
            with self._cv:
                self.raw.append(raw)
                self.lines.append(parse_log_line(raw))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()


@pytest.fixture
def stack(tmp_path):
    """Builds (devapi, daemon) pairs: stack(pi_cli_path=None)."""
    made = []

    def make(pi_cli_path=None):
        log_path = tmp_path / f"daemon{len(made)}.log"
        log_path.touch()
        api = DevAPI(["--web", "--token", TOKEN, "--daemon-log", str(log_path)])
        d = tmp_path / f"d{len(made)}"
        d.mkdir()
        daemon = LoggingDaemon(d, log_path, api_url=f"ws://127.0.0.1:{api.port}", token=TOKEN,
                               pi_cli_path=pi_cli_path)
        made.append((api, daemon))
        daemon.start()
        return api, daemon

    yield make
    for api, daemon in made:
        daemon.kill()
        api.stop()
    for api, daemon in made:
        daemon.check_hygiene()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        pytest.skip(f"no headless browser here: {', '.join(missing)} missing (scripts/install-deps installs it)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed (scripts/install-deps installs it)")
    profile = tmp_path_factory.mktemp("chromium-profile")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS:
        opts.add_argument(flag)
    opts.add_argument(f"--user-data-dir={profile}")
    service = Service(executable_path=CHROMEDRIVER,
                      log_path=str(tmp_path_factory.getbasetemp() / "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait_for(cond, timeout=TIMEOUT, what="condition", every=0.05):
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            v = cond()
        except Exception as e:  # a stale element while the page redraws
            v, last = None, e
        if v:
            return v
        if time.monotonic() > deadline:
            what = what() if callable(what) else what
            raise AssertionError(f"timed out waiting for {what}" + (f" (last error: {last})" if last else ""))
        time.sleep(every)
