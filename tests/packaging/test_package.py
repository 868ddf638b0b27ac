"""The Debian package end to end, on this machine: build it (scripts/package
deb, which reuses its build directory), check it with lintian, install it
with dpkg -i, check files, modes and the system user, run the installed
daemon as that user against the API stand-in (tools/corvane-devapi) with
fake-pi as the agent CLI, then purge it and check that nothing is left.

Needs root; skips on a machine where the package, its user or its directories
already exist. Whatever fails midway, the package, its user and its
directories are removed before the test ends.
"""

import grp
import json
import os
import pwd
import queue
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = os.environ["CORVANE_SOURCE_DIR"]
FAKE_PI = os.environ["FAKE_PI"]
PKG = "corvane-agent"
USER = "corvane"
TOKEN = "pkg-test-T0KEN"
TIMEOUT = 20

UNIT = "/lib/systemd/system/corvane-agent.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/corvane-agent.service"
LEFTOVERS = ["/etc/corvane", "/var/lib/corvane", UNIT, WANTS,
             "/usr/lib/sysusers.d/corvane-agent.conf", "/usr/lib/tmpfiles.d/corvane-agent.conf",
             "/usr/bin/corvane-agent", "/usr/share/doc/corvane-agent",
             "/usr/share/man/man8/corvane-agent.8.gz"]


def installed():
    run = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PKG], capture_output=True, text=True)
    return run.returncode == 0 and run.stdout not in ("", "not-installed")


def user_exists():
    try:
        pwd.getpwnam(USER)
        return True
    except KeyError:
        return False


def group_exists():
    try:
        grp.getgrnam(USER)
        return True
    except KeyError:
        return False


def what_is_left():
    left = [p for p in LEFTOVERS if os.path.lexists(p)]
    if installed():
        left.append("package " + PKG)
    if user_exists():
        left.append("user " + USER)
    if group_exists():
        left.append("group " + USER)
    return left


def clean_up():
    """Takes the machine back to where it was, whatever state the test left."""
    if installed():
        subprocess.run(["dpkg", "--purge", PKG], capture_output=True)
    for p in LEFTOVERS:
        if os.path.islink(p) or os.path.isfile(p):
            os.unlink(p)
        elif os.path.isdir(p):
            shutil.rmtree(p)
    if user_exists():
        subprocess.run(["userdel", USER], capture_output=True)
    if group_exists():
        subprocess.run(["groupdel", USER], capture_output=True)


@pytest.fixture(scope="module")
def deb():
    if os.geteuid() != 0:
        pytest.skip("installs a package: needs root")
    for tool in ("dpkg-buildpackage", "dh", "lintian"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/install-deps installs it)")
    left = what_is_left()
    if left:
        pytest.skip(f"this machine already has {left}; not touching it")
    subprocess.run([os.path.join(ROOT, "scripts", "package"), "deb"], check=True, timeout=3600)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    version = subprocess.run(["dpkg-parsechangelog", "-S", "Version", "-l",
                              os.path.join(ROOT, "debian", "changelog")],
                             capture_output=True, text=True, check=True).stdout.strip()
    path = os.path.join(ROOT, "build", "package", f"{PKG}_{version}_{arch}.deb")
    assert os.path.isfile(path)
    return path


def test_lintian_reports_no_errors_or_warnings(deb):
    # What remains is at the info level: no init.d script (the package is for
    # systemd only), and "spelling errors" that are bytes of the binary's
    # code, not words.
    run = subprocess.run(["lintian", "--fail-on", "none", deb], capture_output=True, text=True,
                         timeout=600)
    faults = [line for line in run.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert faults == [], run.stdout


def mode_owner(path):
    st = os.stat(path)
    return stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name


def lines_of(stream, q):
    for line in stream:
        q.put(line)


def next_matching(q, pred, what):
    deadline = time.monotonic() + TIMEOUT
    seen = []
    while time.monotonic() < deadline:
        try:
            line = q.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            break
        seen.append(line)
        if pred(line):
            return line
    raise AssertionError(f"no {what}; got {seen}")


def check_installation():
    assert mode_owner("/usr/bin/corvane-agent") == (0o755, "root", "root")
    for f in (UNIT, "/usr/lib/sysusers.d/corvane-agent.conf", "/usr/lib/tmpfiles.d/corvane-agent.conf",
              "/usr/share/doc/corvane-agent/config.json", "/usr/share/doc/corvane-agent/README.md",
              "/usr/share/doc/corvane-agent/copyright"):
        assert mode_owner(f) == (0o644, "root", "root"), f
    user = pwd.getpwnam(USER)
    assert user.pw_uid < 1000, "a system user"
    assert (user.pw_dir, user.pw_shell) == ("/var/lib/corvane", "/usr/sbin/nologin")
    assert grp.getgrgid(user.pw_gid).gr_name == USER
    assert mode_owner("/etc/corvane") == (0o750, "root", USER)
    assert mode_owner("/var/lib/corvane") == (0o750, USER, USER)
    # Enabled at installation; started only once the configuration exists.
    assert os.path.islink(WANTS) and os.readlink(WANTS) == UNIT
    # The manual page, and the maintainer scripts are debhelper's own.
    assert mode_owner("/usr/share/man/man8/corvane-agent.8.gz") == (0o644, "root", "root")
    for script in ("postinst", "prerm"):
        text = open(f"/var/lib/dpkg/info/{PKG}.{script}", encoding="utf-8").read()
        assert "Automatically added by dh_installsystemd" in text, script
    assert not os.path.exists("/etc/corvane/config.json")
    if os.path.isdir("/run/systemd/system"):
        active = subprocess.run(["systemctl", "is-active", PKG], capture_output=True, text=True)
        assert active.stdout.strip() != "active"
    verify = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True)
    assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")


def run_installed_daemon(work):
    """The installed binary as the service would run it: user corvane, its
    home as working directory, the configuration 0640 root:corvane."""
    fake_pi = os.path.join(work, "fake-pi")
    shutil.copy(FAKE_PI, fake_pi)
    os.chmod(fake_pi, 0o755)

    api = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools", "corvane-devapi"), "--jsonl",
                            "--port", "0", "--token", TOKEN],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    daemon = None
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        events = queue.Queue()
        threading.Thread(target=lines_of, args=(api.stdout, events), daemon=True).start()
        port = json.loads(next_matching(events, lambda l: '"listening"' in l, "listening"))["port"]

        config = "/etc/corvane/config.json"
        with open(config, "w") as f:
            json.dump({"api_url": f"ws://127.0.0.1:{port}", "vm_id": "pkg-vm", "agent_token": TOKEN,
                       "reconnect_interval": 1, "pi_cli_path": fake_pi}, f)
        os.chown(config, 0, grp.getgrnam(USER).gr_gid)
        os.chmod(config, 0o640)

        # The service manager's socket: an abstract name, reachable by any user.
        name = f"corvane-pkg-test-{os.getpid()}"
        notify.bind("\0" + name)
        notify.settimeout(TIMEOUT)
        started = time.monotonic()
        env = {"PATH": "/usr/bin:/bin", "HOME": "/var/lib/corvane", "NOTIFY_SOCKET": "@" + name}
        daemon = subprocess.Popen(["/usr/bin/corvane-agent", "-config", config], user=USER, group=USER,
                                  extra_groups=[], cwd="/var/lib/corvane", env=env,
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        log = queue.Queue()
        threading.Thread(target=lines_of, args=(daemon.stderr, log), daemon=True).start()
        assert notify.recv(4096) == b"READY=1"
        print(f"READY=1 after {1000 * (time.monotonic() - started):.1f} ms")

        next_matching(events, lambda l: '"connected"' in l, "connection")
        api.stdin.write(json.dumps({"type": "prompt", "content": "hello from the package"}) + "\n")
        api.stdin.flush()
        reply = next_matching(events, lambda l: "message_update" in l, "the agent's reply")
        assert json.loads(json.loads(reply)["data"])["message"] == "hello from the package"
        # fake-pi runs as the service's user, in its home.
        pi_pid = int(next_matching(log, lambda l: "Started pi CLI process" in l, "agent start")
                     .rsplit("pid=", 1)[1].split()[0])
        assert os.stat(f"/proc/{pi_pid}").st_uid == pwd.getpwnam(USER).pw_uid
        assert os.readlink(f"/proc/{pi_pid}/cwd") == "/var/lib/corvane"

        daemon.send_signal(signal.SIGTERM)
        assert daemon.wait(TIMEOUT) == 0
    finally:
        notify.close()
        if daemon and daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        api.stdin.close()
        api.terminate()
        api.wait(TIMEOUT)


def test_install_run_and_purge(deb):
    work = tempfile.mkdtemp(prefix="corvane-pkg-")
    os.chmod(work, 0o755)
    left = None
    try:
        subprocess.run(["dpkg", "-i", deb], check=True, capture_output=True, timeout=300)
        check_installation()
        run_installed_daemon(work)
        subprocess.run(["dpkg", "--purge", PKG], check=True, capture_output=True, timeout=300)
        left = what_is_left()
    finally:
        clean_up()
        shutil.rmtree(work, ignore_errors=True)
    assert left == [], "purge left these behind"
