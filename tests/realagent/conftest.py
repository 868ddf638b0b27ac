"""Fixtures of the real-agent test: the agent CLI from the npm registry (once
per session; the test skips when it cannot be had) and the mock model."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mock_model  # noqa: E402
import realagent  # noqa: E402


def pytest_configure(config):
    if not os.environ.get("CORVANE_AGENT"):
        raise pytest.UsageError("CORVANE_AGENT must name the built daemon (see tests/realagent/README.md)")


@pytest.fixture(scope="session")
def pi():
    path, reason = realagent.find_pi()
    if path is None:
        pytest.skip(f"real agent CLI not available: {reason}")
    return path


@pytest.fixture(scope="module")
def model():
    m = mock_model.Model().start()
    yield m
    m.stop()
