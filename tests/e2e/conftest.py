import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import ApiServer, Daemon  # noqa: E402

TOKEN = "5ecret-T0KEN-e2e"


def pytest_configure(config):
    for var in ("CORVANE_AGENT", "FAKE_PI", "TREE_PI"):
        if not os.environ.get(var):
            raise pytest.UsageError(f"{var} must name the built binary (see tests/e2e/README.md)")


@pytest.fixture
def api():
    server = ApiServer(TOKEN).start()
    yield server
    server.stop()


@pytest.fixture
def make_daemon(tmp_path):
    """Builds daemons; at the end kills what is left and checks every log."""
    made = []

    def make(api_url, token=TOKEN, sub=None, **kw):
        d = tmp_path / (sub or f"d{len(made)}")
        d.mkdir()
        daemon = Daemon(d, api_url, token, **kw)
        made.append(daemon)
        return daemon.start()

    yield make
    for daemon in made:
        daemon.kill()
    for daemon in made:
        daemon.check_hygiene()
