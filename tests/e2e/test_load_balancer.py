"""The daemon behind real proxies: HAProxy with short idle timeouts and nginx
terminating TLS, each started by the test on loopback with its own
configuration in a temporary directory and stopped by its pid.

The keep-alive (ping_interval under the proxy's idle timeout) keeps one
connection up across several timeout periods; a ping over it lets the proxy
cut the connection, and with hold_while_disconnected every line the agent
prints while the daemon is away arrives, in order, on the next connection.
"""
import json
import os
import shutil
import socket
import subprocess
import time

import pytest

from harness import TIMEOUT, make_cert, wait_until

AGENT = os.path.join(os.path.dirname(__file__), "burst_agent.py")

HAPROXY = shutil.which("haproxy", path="/usr/sbin:/usr/bin")
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    def up():
        assert proc.poll() is None, f"{what} ended with status {proc.returncode}"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            return False
    wait_until(up, what=f"{what} listening on {port}")


class Proxy:
    """A proxy process in the foreground, stopped by its pid."""

    def __init__(self, args, port, what, log):
        self.args, self.port, self.what, self.log = args, port, what, log
        self.proc = None

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_listening(self.port, self.proc, self.what)
        return self

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(TIMEOUT)


def haproxy(tmp_path, api_port, timeout="3s"):
    port = free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(f"""
global
    maxconn 64
defaults
    mode http
    timeout connect 2s
    timeout client {timeout}
    timeout server {timeout}
frontend fe
    bind 127.0.0.1:{port}
    default_backend api
backend api
    server api 127.0.0.1:{api_port}
""")
    return Proxy([HAPROXY, "-f", str(cfg), "-db"], port, "haproxy", tmp_path / "haproxy.log")


def nginx(tmp_path, api_port, cert, key, read_timeout="3s"):
    port = free_port()
    prefix = tmp_path / "nginx"
    prefix.mkdir()
    user = "user root;" if os.geteuid() == 0 else ""
    cfg = prefix / "nginx.conf"
    cfg.write_text(f"""
{user}
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name localhost;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass http://127.0.0.1:{api_port};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout {read_timeout};
            proxy_send_timeout {read_timeout};
        }}
    }}
}}
""")
    args = [NGINX, "-p", str(prefix), "-e", str(prefix / "error.log"), "-c", str(cfg), "-g", "daemon off;"]
    return Proxy(args, port, "nginx", prefix / "stderr.log")


@pytest.fixture
def proxies():
    started = []

    def keep(proxy):
        started.append(proxy)
        return proxy.start()

    yield keep
    for p in started:
        p.stop()


def prompt(content):
    return json.dumps({"type": "prompt", "content": content})


def awaiting(api):
    """Waits for the agent's word that it waits for its file."""
    api.recv_until(lambda raw: json.loads(raw).get("type") == "awaiting")


def ticks(api, n, timeout=TIMEOUT):
    """The seq of every tick line that reaches the API until the n-th seq or
    the timeout, and the other messages."""
    seqs, other = [], []
    deadline = time.monotonic() + timeout
    while (not seqs or seqs[-1] < n - 1) and time.monotonic() < deadline:
        try:
            raw = api.recv(timeout=max(0.01, deadline - time.monotonic()))
        except Exception:  # queue.Empty: the time is up
            break
        msg = json.loads(raw)
        if msg.get("type") == "tick":
            seqs.append(msg["seq"])
        else:
            other.append(msg)
    return seqs, other


needs_haproxy = pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (scripts/install-deps test)")
needs_nginx = pytest.mark.skipif(NGINX is None, reason="nginx is not installed (scripts/install-deps test)")


@needs_haproxy
def test_a_ping_under_the_idle_timeout_keeps_one_connection(api, make_daemon, tmp_path, proxies):
    """HAProxy cuts a connection idle for 3 s; a ping each second keeps the
    same connection for four of those periods."""
    lb = proxies(haproxy(tmp_path, api.port))
    d = make_daemon(f"ws://127.0.0.1:{lb.port}", pi_cli_path=AGENT, config={"ping_interval": 1})
    api.wait_connected()
    time.sleep(12)
    assert len(api.paths) == 1, api.paths
    assert api.conn is not None
    assert not d.find("Connection failed")


@needs_haproxy
def test_a_ping_over_the_idle_timeout_is_cut_and_held_lines_arrive_in_order(api, make_daemon, tmp_path,
                                                                             proxies):
    """With a ping over the idle timeout HAProxy cuts the quiet connection;
    what the agent prints while the daemon is away waits and arrives, in
    order and whole, on the next connection."""
    lb = proxies(haproxy(tmp_path, api.port))
    go = tmp_path / "go"
    d = make_daemon(f"ws://127.0.0.1:{lb.port}", pi_cli_path=AGENT,
                    config={"ping_interval": 10, "hold_while_disconnected": 30})
    api.wait_connected()
    mark = d.mark()
    api.send(prompt(f"await {go} 60 25"))
    awaiting(api)
    d.wait_log("Connection failed", start=mark, timeout=10)
    go.touch()  # the agent answers from here on, the first lines during the back-off
    seqs, other = ticks(api, 60)
    assert seqs == list(range(60)), seqs
    assert not other, other
    assert len(api.paths) >= 2
    assert not d.find("Cannot send output: not connected to API")


@needs_nginx
def test_nginx_outage_with_tls_loses_no_line(api, make_daemon, tmp_path, proxies):
    """nginx terminates TLS in front of the API; the ping keeps the connection
    past nginx's read timeout, and when nginx stops for 3 s and comes back,
    every line printed meanwhile arrives in order."""
    ca, cert, key = make_cert(tmp_path)
    proxy = nginx(tmp_path, api.port, cert, key)
    proxies(proxy)
    go = tmp_path / "go"
    d = make_daemon(f"wss://localhost:{proxy.port}", pi_cli_path=AGENT, env={"SSL_CERT_FILE": ca},
                    config={"ping_interval": 1, "hold_while_disconnected": 30})
    api.wait_connected()
    time.sleep(5)  # beyond nginx's 3 s read timeout
    assert len(api.paths) == 1 and not d.find("Connection failed")

    api.send(prompt(f"await {go} 120 25"))
    awaiting(api)
    mark = d.mark()
    proxy.stop()
    d.wait_log("Connection failed", start=mark)
    go.touch()
    time.sleep(3)
    proxies(proxy)  # the same port and configuration
    seqs, other = ticks(api, 120, timeout=TIMEOUT + 5)
    assert seqs == list(range(120)), seqs
    assert not other, other
    assert len(api.paths) >= 2
