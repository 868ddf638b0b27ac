"""`cmake --install` of the build tree: where each file goes (prefix and
DESTDIR honoured), and the unit as installed passes `systemd-analyze verify`
without a single complaint (unknown keys are only warnings, so any output is
a failure)."""

import os
import re
import shutil
import subprocess

import pytest

BUILD = os.environ["CORVANE_BUILD_DIR"]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FILES = [
    "bin/corvane-agent",
    "lib/systemd/system/corvane-agent.service",
    "lib/sysusers.d/corvane-agent.conf",
    "lib/tmpfiles.d/corvane-agent.conf",
    "share/doc/corvane-agent/config.json",
    "share/doc/corvane-agent/README.md",
    "share/doc/corvane-agent/run-as-user.conf",
    "share/man/man8/corvane-agent.8",
]


def install(prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = str(destdir)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def unit_lines(path):
    return [line.strip() for line in open(path, encoding="utf-8")]


def test_install_under_a_prefix_and_verify(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    for f in FILES:
        assert (prefix / f).is_file(), f
    assert os.access(prefix / "bin/corvane-agent", os.X_OK)
    unit = prefix / "lib/systemd/system/corvane-agent.service"
    lines = unit_lines(unit)
    assert f"ExecStart={prefix}/bin/corvane-agent -config /etc/corvane/config.json" in lines
    assert (f"ExecStartPre={prefix}/bin/corvane-agent -check-config -config "
            "/etc/corvane/config.json") in lines
    assert f"Documentation=file:{prefix}/share/doc/corvane-agent/README.md" in lines
    # `systemctl reload`: the daemon reloads its file on SIGHUP.
    assert "ExecReload=/bin/kill -HUP $MAINPID" in lines

    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (scripts/install-deps installs it)")
    # verify checks that ExecStart names an executable: it does, under prefix.
    run = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "" and run.stderr == "", run.stdout + run.stderr


def test_destdir_keeps_the_final_paths(tmp_path):
    dest = tmp_path / "dest"
    install("/usr", dest)
    for f in FILES:
        assert (dest / "usr" / f).is_file(), f
    lines = unit_lines(dest / "usr/lib/systemd/system/corvane-agent.service")
    # The unit names where the binary will be, not where it was staged.
    assert "ExecStart=/usr/bin/corvane-agent -config /etc/corvane/config.json" in lines
    assert ("ExecStartPre=/usr/bin/corvane-agent -check-config -config /etc/corvane/config.json"
            in lines)
    assert not any(str(dest) in line for line in lines)


def test_man_page_renders_clean_and_names_every_key_and_option():
    page = os.path.join(BUILD, "packaging", "corvane-agent.8")
    text = open(page, encoding="utf-8").read()
    assert "@" + "PROJECT_VERSION" + "@" not in text
    # Every key of the README's configuration table has an entry of its own,
    # and so has every option of the usage listing.
    readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    keys = re.findall(r"^\| `([a-z_]+)` \|", readme, re.M)
    assert "reconnect_jitter" in keys and len(keys) >= 12, keys
    for key in keys:
        assert f"\n.B {key}\n" in text, key
    usage = subprocess.run([os.path.join(BUILD, "src", "corvane-agent"), "-h"], capture_output=True,
                           text=True).stderr
    options = re.findall(r"^  -([a-z-]+)", usage, re.M)
    assert set(options) == {"check-config", "config", "debug", "version"}, usage
    for option in options:
        assert re.search(r"^\.B[IR]? \\-" + option.replace("-", r"\\-") + r"\b", text, re.M), option

    if shutil.which("man") is None:
        pytest.skip("man is not installed (scripts/install-deps installs it)")
    run = subprocess.run(["man", "--warnings=w", "-E", "UTF-8", "-l", page], capture_output=True,
                         text=True, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert "corvane-agent - bridge a coding agent CLI to the Corvane API" in run.stdout
