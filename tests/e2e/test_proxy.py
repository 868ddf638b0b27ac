"""The daemon behind an HTTP proxy: Debian's squid, started here on loopback
with a configuration of its own, is the only way to the API. The API's host
name (api.corvane.test) is known to squid alone, through a hosts file of its
own: the daemon cannot resolve it (and, proxied, never tries), so a
connection that reaches the API went through squid's CONNECT tunnel, and
squid's access log records it. No test here looks a name up outside squid. A proxy
that refuses is a small stub answering 407.
"""

import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import TOKEN
from harness import TIMEOUT, ApiServer, make_cert, wait_until

API_HOST = "api.corvane.test"
SQUID = shutil.which("squid") or next((p for p in ("/usr/sbin/squid",) if os.access(p, os.X_OK)), None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Squid:
    """squid in the foreground on 127.0.0.1, no cache, its pid file, logs and
    hosts file in a directory of its own. Run as root it drops to its
    cache_effective_user (Debian: proxy), so the directory is open to it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-squid-")
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.access_log = os.path.join(self.dir, "access.log")
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(f"127.0.0.1 {API_HOST}\n")
        self.conf = os.path.join(self.dir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.port}
visible_hostname corvane-e2e
pid_filename {self.dir}/squid.pid
access_log stdio:{self.access_log}
cache_log {self.dir}/cache.log
cache_store_log none
coredump_dir {self.dir}
netdb_filename none
pinger_enable off
cache deny all
cache_mem 1 MB
hosts_file {self.dir}/hosts
# Names outside the hosts file are asked of a resolver that is not there.
dns_nameservers 127.0.0.1
acl CONNECT method CONNECT
http_access allow CONNECT localhost
http_access deny all
shutdown_lifetime 0 seconds
""")
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.proc = subprocess.Popen([SQUID, "-N", "-f", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def listening():
            assert self.proc.poll() is None, self.proc.stderr.read().decode(errors="replace")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(listening, what="squid listening")
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # SIGINT: shut down without waiting for open connections.
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(self.access_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_tunnel(self, port):
        """squid's log line of a finished CONNECT tunnel to the API."""
        want = f"CONNECT {API_HOST}:{port} "
        return wait_until(lambda: next((l for l in self.log().splitlines() if want in l), None),
                          what=f"{want!r} in squid's access log")


# One squid for the module: its shutdown takes about 2 s.
@pytest.fixture(scope="module")
def squid():
    if SQUID is None:
        pytest.skip("squid is not installed (scripts/install-deps test)")
    s = Squid().start()
    yield s
    s.stop()


def _unknown_here():
    """API_HOST is in no hosts file but squid's (and .test is a name no DNS
    serves); it is not looked up here, since the resolver is off the host."""
    with open("/etc/hosts") as f:
        return API_HOST not in f.read()


def _stop(daemon):
    daemon.signal(signal.SIGTERM)
    assert daemon.wait_exit() == 0


def test_ws_through_squid_from_the_environment(squid, make_daemon):
    assert _unknown_here(), f"{API_HOST} must be unknown outside squid"
    api = ApiServer(TOKEN).start()
    try:
        started = time.monotonic()
        d = make_daemon(f"ws://{API_HOST}:{api.port}",
                        env={"http_proxy": squid.url, "no_proxy": "localhost,.example.com"})
        api.wait_connected()
        connected = time.monotonic() - started
        line = d.wait_log("Connecting to API")
        assert line["proxy"] == squid.url
        api.send(json.dumps({"type": "prompt", "message": "through squid"}))
        got = api.recv_until(lambda m: b"message_update" in m)
        assert json.loads(got[-1])["message"] == "through squid"
        _stop(d)
        entry = squid.wait_tunnel(api.port)
        assert "TCP_TUNNEL/200" in entry, entry
        print(f"\nconnected through squid {connected * 1000:.0f} ms after the start")
    finally:
        api.stop()


def _tls_api(tmp_path):
    """An API on wss:// with a certificate for API_HOST only, and its CA."""
    ca, cert, key = make_cert(tmp_path, API_HOST)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ApiServer(TOKEN, ssl_context=ctx).start(), ca


def test_wss_through_squid_named_by_proxy_url(squid, make_daemon, tmp_path):
    """TLS runs inside the tunnel and checks the API's own name; the key
    beats an environment that points elsewhere."""
    api, ca = _tls_api(tmp_path)
    try:
        dead = f"http://127.0.0.1:{free_port()}"
        d = make_daemon(f"wss://{API_HOST}:{api.port}", config={"proxy_url": squid.url},
                        env={"SSL_CERT_FILE": ca, "https_proxy": dead, "ALL_PROXY": dead})
        api.wait_connected()
        assert d.wait_log("Connecting to API")["proxy"] == squid.url
        api.send(json.dumps({"type": "prompt", "message": "tls in the tunnel"}))
        got = api.recv_until(lambda m: b"message_update" in m)
        assert json.loads(got[-1])["message"] == "tls in the tunnel"
        _stop(d)
        squid.wait_tunnel(api.port)
    finally:
        api.stop()


class RefusingProxy:
    """Answers every request with 407 and keeps the requests' heads."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.heads = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(TIMEOUT)
                head = b""
                try:
                    while b"\r\n\r\n" not in head:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    self.heads.append(head.decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"corvane\"\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.sock.close()


def test_a_refusing_proxy_is_named_and_the_dial_backs_off(make_daemon):
    stub = RefusingProxy()
    try:
        proxy = f"http://ops:s3cr3t-pw@127.0.0.1:{stub.port}"
        d = make_daemon(f"wss://{API_HOST}:1", env={"HTTPS_PROXY": proxy})
        line = d.wait_log("Connection failed")
        assert line["error"] == ("dial failed: proxy refused CONNECT: 407 Proxy Authentication Required "
                                 f"(proxy http://ops:[REDACTED]@127.0.0.1:{stub.port})")
        d.wait_log("Reconnecting after backoff")
        d.wait_log("Connection failed", count=2)
        head = stub.heads[0]
        assert head.startswith(f"CONNECT {API_HOST}:1 HTTP/1.1\r\n"), head
        assert "Proxy-Authorization: Basic " + base64.b64encode(b"ops:s3cr3t-pw").decode() in head
        assert b"s3cr3t-pw" not in b"\n".join(d.raw)
    finally:
        stub.close()


def test_check_config_refuses_a_bad_proxy_url(tmp_path):
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps({"api_url": "wss://x", "vm_id": "v", "agent_token": "t",
                               "proxy_url": "socks5://u:s3cr3t-pw@proxy:1080"}))
    r = subprocess.run([os.environ["CORVANE_AGENT"], "-config", str(cfg), "-check-config"],
                       capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 1
    assert b'invalid proxy_url: unsupported proxy scheme \\"socks5\\" (only http:// is supported)' in r.stderr
    assert b"s3cr3t-pw" not in r.stderr
