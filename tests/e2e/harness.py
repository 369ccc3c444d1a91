"""The end-to-end fixture: a real sshd and the sandbox stand-in on loopback,
with an ssh configuration whose ProxyCommand is tovane-ssh-proxy.

    real ssh/scp/sftp -> tovane-ssh-proxy -> stand-in (REST + /ssh bridge) -> real sshd

Used by the e2e tests (tests/e2e/test_*.py), scripts/demo and the connection
benchmark. Nothing here touches the machine's own sshd, keys, ~/.ssh or /etc:
host key, user key, authorized_keys, known_hosts, sshd_config and ssh_config
all live in one temporary directory that stop() removes, and every process
started here is ended there (also on failure, through the context manager).

Environment read here:
  TOVANE_BINARY      the built binary (required unless TOVANE_E2E_PROXY=socat)
  TOVANE_SOURCE_DIR  the source tree (default: two levels above this file)
  TOVANE_PYTHON      the interpreter for the stand-in (default /usr/bin/python3)
  TOVANE_SANITIZED   "1" for a sanitizer build: tests scale transfers down
  TOVANE_E2E_PROXY   "socat" to reach sshd directly (develops the harness
                     without the binary; tests that need it are skipped)
"""

import contextlib
import ctypes
import hashlib
import json
import os
import pwd
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TOVANE_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
PYTHON = os.environ.get("TOVANE_PYTHON") or "/usr/bin/python3"
BINARY = os.environ.get("TOVANE_BINARY", "")
SANITIZED = os.environ.get("TOVANE_SANITIZED") == "1"
PROXY_MODE = os.environ.get("TOVANE_E2E_PROXY", "binary")
STANDIN = os.path.join(SOURCE_DIR, "tests", "peers", "sandbox_standin.py")
SSHD = "/usr/sbin/sshd"
NGINX = "/usr/sbin/nginx"
HAPROXY = "/usr/sbin/haproxy"
NGINX_CONF = os.path.join(SOURCE_DIR, "tests", "support", "nginx.conf.in")

API_KEY = "test-key"
ORGANIZATION = "org-1"
VERIFY_PATH = "/orvanta/v1beta/workspace-tokens:verifyKey"
EXCHANGE_PATH = "/orvanta/v1beta/workspace-tokens:exchange"

# Variables of the caller's environment that would change what the binary or
# ssh does; the fixture's environments never carry them.
_SCRUBBED = ("TOVANE_API_KEY", "TOVANE_ORGANIZATION_ID", "TOVANE_REMOTE_ENDPOINT",
             "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
             "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
             "SSH_AUTH_SOCK", "SSH_AGENT_PID", "DISPLAY")

MIB = 1024 * 1024


class Skip(Exception):
    """Raised by a test that cannot run in this configuration."""


def need_binary():
    if PROXY_MODE == "socat":
        raise Skip("needs the binary (TOVANE_E2E_PROXY=socat)")
    # A missing build must fail the suite, not pass it as skipped.
    assert BINARY and os.access(BINARY, os.X_OK), f"no executable binary at TOVANE_BINARY={BINARY!r}"


def scaled(size):
    """A transfer size, shrunk 16-fold under the sanitizers."""
    return size // 16 if SANITIZED else size


# ---------------------------------------------------------------- processes

def set_child_subreaper():
    """Orphans of our descendants (a ProxyCommand whose ssh was killed) become
    our children, so that a test can wait for them and read their status."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("latin-1")
    except OSError:
        return None
    rest = data[data.rindex(")") + 2:].split()
    return rest[0], int(rest[1])  # state, ppid


def alive(pid):
    st = _proc_stat(pid)
    return st is not None and st[0] not in ("Z", "X")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _proc_stat(int(entry))
            if st:
                children.setdefault(st[1], []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def marked_processes(mark):
    """Live processes whose environment carries TOVANE_E2E_MARK=mark."""
    needle = f"TOVANE_E2E_MARK={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if needle in env and alive(int(entry)):
            found.append(int(entry))
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return " ".join(a.decode(errors="replace") for a in f.read().split(b"\0") if a)
    except OSError:
        return "?"


def wait_until(predicate, timeout, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def kill_tree(proc, sig=signal.SIGTERM, grace=3.0):
    """Ends a Popen child and everything below it (sshd's sessions call
    setsid, so a process group would miss them)."""
    if proc is None:
        return
    pids = descendants(proc.pid)
    for p in [proc.pid] + pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(p, sig)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        proc.wait(timeout=grace)
    for p in pids:
        with contextlib.suppress(ProcessLookupError):
            if alive(p):
                os.kill(p, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_banner(port, timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        data = b""
        while b"\n" not in data:
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
        # Answer with a banner of our own, so that sshd does not log the
        # probe as an error.
        s.sendall(b"SSH-2.0-tovane-e2e-probe\r\n")
        return data


class ScriptedListener:
    """A loopback listener that does one thing with each connection: holds it
    open and says nothing (no `answer`), reads what comes first and sends
    `answer`, or reads what comes first and closes (`close_after_reading`).
    What a dead, a refusing or a hostile server does on the way to the
    service."""

    def __init__(self, answer=None, close_after_reading=False):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.close_after_reading = close_after_reading
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.close_after_reading:
                conn.recv(4096)
                conn.close()
                continue
            self.held.append(conn)
            if self.answer is not None:
                conn.recv(4096)
                conn.sendall(self.answer)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


# ---------------------------------------------------------------- front end

class Started:
    """A context manager over start() and stop(); a failed start() still stops what it began."""

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()


class _FrontEndProcess(Started):
    """A real TLS front end before a running Sandbox's stand-in, as one
    foreground process on a free loopback port: HTTP/2 and HTTP/1.1 through
    ALPN with the stand-in's own certificate, every request and the /ssh
    upgrade passed to the stand-in's plain port. Configuration, logs and
    whatever else it writes live in a directory of its own, removed on exit.
    Its access log has one line per request: connection, protocol, method,
    quoted target, status. A subclass names the program and its
    configuration."""

    PROGRAM = ""
    NAME = ""

    def __init__(self, sandbox):
        if not os.access(self.PROGRAM, os.X_OK):
            raise Skip(f"{self.NAME} is not installed")
        self.sb = sandbox
        self.dir = None
        self.proc = None

    def _config(self):
        raise NotImplementedError

    def _argv(self, conf):
        raise NotImplementedError

    def start(self):
        self.dir = tempfile.mkdtemp(prefix=f"tovane-e2e-{self.NAME}-")
        self.port = free_port()
        conf = os.path.join(self.dir, f"{self.NAME}.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        self.proc = self._spawn(self._argv(conf))

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.NAME} ended: " + self.error_log())
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
            return False
        wait_until(listening, 10, what=f"{self.NAME} to listen")
        self.url = f"https://127.0.0.1:{self.port}"

    def _spawn(self, argv):
        out = open(os.path.join(self.dir, "output"), "wb")
        try:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        finally:
            out.close()

    def stop(self):
        if self.proc is not None:
            kill_tree(self.proc)
            self.proc = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def error_log(self):
        with contextlib.suppress(OSError), open(os.path.join(self.dir, "error.log")) as f:
            return f.read()
        return ""

    def requests(self):
        """[(connection, protocol, method, target, status)] so far."""
        out = []
        with contextlib.suppress(OSError), open(os.path.join(self.dir, "access.log")) as f:
            for line in f:
                # The target is the only quoted field, between the first
                # quote and the last.
                head, rest = line.split('"', 1)
                target, tail = rest.rsplit('"', 1)
                conn, protocol, method = head.split()
                conn = int(conn) if conn.isdigit() else conn
                out.append((conn, protocol, method, target, int(tail.split()[0])))
        return out


# nginx's own default: a connection serves this many requests, then is closed
# (HTTP/2: a GOAWAY after the last one).
NGINX_KEEPALIVE_REQUESTS = 1000


class FrontEnd(_FrontEndProcess):
    """nginx; its access log names each connection by nginx's serial number.
    `keepalive_requests`: the requests one client connection serves (1: a
    GOAWAY with every HTTP/2 answer)."""

    PROGRAM = NGINX
    NAME = "nginx"

    def __init__(self, sandbox, keepalive_requests=NGINX_KEEPALIVE_REQUESTS):
        super().__init__(sandbox)
        self.keepalive_requests = keepalive_requests

    def _config(self):
        """The template the C++ fixture reads too, filled in."""
        with open(NGINX_CONF) as f:
            text = f.read()
        for name, value in (("@DIR@", self.dir), ("@PORT@", str(self.port)),
                            ("@STATE@", self.sb.path("standin")),
                            ("@UPSTREAM_PORT@", str(self.sb.ports["plain_api"])),
                            ("@KEEPALIVE_REQUESTS@", str(self.keepalive_requests))):
            text = text.replace(name, value)
        return text

    def _argv(self, conf):
        return [NGINX, "-p", self.dir + "/", "-e", os.path.join(self.dir, "error.log"), "-c", conf]


# What haproxy's early hint names; it answers every request with it first.
EARLY_HINT_LINK = "</style.css>; rel=preload"

HAPROXY_CONFIG = """\
global
    # One thread: the machine is small, and one is plenty for a test.
    nbthread 1
    # Each request's line goes to standard output, which is access.log.
    log stdout format raw local0
defaults
    mode http
    log global
    # No line for a connection that sent nothing (the probe for its start).
    option dontlognull
    timeout connect 5s
    timeout client 300s
    timeout server 600s
    # The WebSocket session once the upgrade has switched protocols.
    timeout tunnel 600s
    timeout http-keep-alive 300s
frontend front
    bind 127.0.0.1:{port} ssl crt {dir}/cert.pem alpn h2,http/1.1
    # The target is taken at the request: the log comes after the answer.
    http-request set-var(txn.target) pathq
    # A 103 Early Hints before every answer, the upgrade's 101 included.
    http-request early-hint Link "{link}"
    log-format "%ci:%cp %HV %HM %{{+Q}}[var(txn.target)] %ST"
    default_backend standin
backend standin
    server standin 127.0.0.1:{upstream}
"""


class HaproxyFrontEnd(_FrontEndProcess):
    """haproxy, which sends an early hint (103, with a Link header) before
    every answer, whatever the protocol; its access log names each connection
    by the client's address and port (a connection's lines share it)."""

    PROGRAM = HAPROXY
    NAME = "haproxy"

    def _config(self):
        # haproxy takes the certificate and its key from one file.
        with open(os.path.join(self.dir, "cert.pem"), "w") as out:
            for name in ("server.pem", "server-key.pem"):
                with open(self.sb.path("standin", name)) as f:
                    out.write(f.read())
        return HAPROXY_CONFIG.format(port=self.port, dir=self.dir, link=EARLY_HINT_LINK,
                                     upstream=self.sb.ports["plain_api"])

    def _argv(self, conf):
        return [HAPROXY, "-db", "-f", conf]

    def _spawn(self, argv):
        # Its log lines on standard output, its own words on standard error.
        with open(os.path.join(self.dir, "access.log"), "wb") as log, \
                open(os.path.join(self.dir, "error.log"), "wb") as err:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=err)


# ---------------------------------------------------------------- fixture

DEFAULT_WORKSPACES = [
    # Two pages of two items: a lookup by host name walks to the second page.
    {"id": "ws-0", "uri": "other.sandbox.invalid"},
    {"id": "ws-9", "uri": "127.0.0.1.invalid"},
    {"id": "ws-1", "uri": "127.0.0.1"},
]


class Sandbox(Started):
    """sshd + stand-in + ssh configuration, in one temporary directory."""

    def __init__(self, workspaces=None, page_size=2, standin_extra=None, known_hosts="pinned",
                 quiet_ssh=True, label="tovane-e2e", detachable=False, server_names=()):
        self.workspaces = workspaces or DEFAULT_WORKSPACES
        # Detachable: sshd and the stand-in run in sessions of their own and
        # outlive this process once release() is called (scripts/demo --keep).
        self.detachable = detachable
        self.page_size = page_size
        self.standin_extra = standin_extra or {}
        # More names for the stand-in's certificate (a hosts file of the
        # test's gives them to 127.0.0.1).
        self.server_names = list(server_names)
        self.known_hosts_mode = known_hosts  # "pinned" (strict) or "accept-new"
        self.quiet_ssh = quiet_ssh
        self.label = label
        self.mark = uuid.uuid4().hex
        self.dir = None
        self.sshd = None
        self.standin = None
        self.user = pwd.getpwuid(os.getuid()).pw_name

    # -- life cycle

    def start(self):
        self.dir = tempfile.mkdtemp(prefix=self.label + "-")
        os.chmod(self.dir, 0o700)
        self._make_keys()
        self._start_sshd()
        self._start_standin()
        self._write_ssh_config()

    def stop(self):
        # A Ctrl-C that arrives now waits until everything is cleaned up.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        try:
            self._stop()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _stop(self):
        if self.standin is not None:
            with contextlib.suppress(Exception):
                self.control("POST", "/shutdown", timeout=2)
            with contextlib.suppress(Exception):
                self.standin.stdin.close()
            try:
                self.standin.wait(timeout=5)
            except subprocess.TimeoutExpired:
                kill_tree(self.standin)
            with contextlib.suppress(Exception):
                self.standin.stdout.close()
            self.standin = None
        if self.sshd is not None:
            kill_tree(self.sshd)
            self.sshd = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def release(self):
        """Leaves sshd and the stand-in running (a detachable fixture only):
        stop() no longer ends them or removes the directory. Returns their
        process IDs, sshd first."""
        assert self.detachable, "release() needs Sandbox(detachable=True)"
        pids = (self.sshd.pid, self.standin.pid)
        self.standin.stdout.close()
        self.sshd = self.standin = self.dir = None
        return pids

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _make_keys(self):
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"tovane-e2e-{name}",
                            "-f", self.path(name)], check=True, stdin=subprocess.DEVNULL)
        shutil.copyfile(self.path("user_key.pub"), self.path("authorized_keys"))
        with open(self.path("host_key.pub")) as f:
            kind, blob = f.read().split()[:2]
        # Every name the tests use (workspace IDs, host names) must present
        # this one host key.
        with open(self.path("known_hosts_pinned"), "w") as f:
            f.write(f"* {kind} {blob}\n")

    def _sshd_config(self, port):
        lines = [
            f"Port {port}",
            "ListenAddress 127.0.0.1",
            f"HostKey {self.path('host_key')}",
            f"PidFile {self.path('sshd.pid')}",
            f"AuthorizedKeysFile {self.path('authorized_keys')}",
            "UsePAM no",
            "StrictModes no",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password",
            f"AllowUsers {self.user}",
            "Subsystem sftp internal-sftp",
            "UseDNS no",
            "PrintMotd no",
            "PrintLastLog no",
            "X11Forwarding no",
            "PermitTTY yes",
            # The parallel test opens 20 connections at once: no early drops.
            "MaxStartups 100",
            "LogLevel ERROR",
        ]
        with open(self.path("sshd_config"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _start_sshd(self):
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            # sshd's privilege separation directory (normally made by the
            # system's service unit); an empty root-owned directory.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        last = ""
        for _ in range(5):
            port = free_port()
            self._sshd_config(port)
            log = open(self.path("sshd.log"), "ab")
            self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", self.path("sshd_config")],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=self.detachable)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.sshd.poll() is None:
                try:
                    if read_banner(port, timeout=2).startswith(b"SSH-2.0-"):
                        self.sshd_port = port
                        return
                except OSError:
                    time.sleep(0.02)
            with open(self.path("sshd.log"), "rb") as f:
                last = f.read().decode(errors="replace")
            kill_tree(self.sshd)
            self.sshd = None
        raise RuntimeError(f"sshd did not start: {last}")

    def standin_config(self):
        config = {
            "workspaces": self.workspaces,
            "page_size": self.page_size,
            "ws": {"scenario": "bridge", "bridge_to": f"127.0.0.1:{self.sshd_port}"},
        }
        config.update(self.standin_extra)
        return config

    def _start_standin(self):
        os.makedirs(self.path("standin"))
        with open(self.path("standin.json"), "w") as f:
            json.dump(self.standin_config(), f)
        log = open(self.path("standin.log"), "ab")
        # Normally the stand-in ends with our end of its standard input.
        lifetime = [] if self.detachable else ["--exit-on-stdin-eof"]
        self.standin = subprocess.Popen(
            [PYTHON, "-I", STANDIN, "--state-dir", self.path("standin"), "--config", self.path("standin.json"),
             *lifetime, "--no-parent-death-signal",
             *(a for n in self.server_names for a in ("--server-name", n))],
            stdin=subprocess.DEVNULL if self.detachable else subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=log, start_new_session=self.detachable)
        log.close()
        ready, _, _ = select.select([self.standin.stdout], [], [], 20)
        line = self.standin.stdout.readline() if ready else b""
        if not line:
            with open(self.path("standin.log"), "rb") as f:
                raise RuntimeError("stand-in did not start: " + f.read().decode(errors="replace"))
        self.ports = json.loads(line)
        self.ca_file = self.path("standin", "ca.pem")
        self.other_ca_file = self.path("standin", "other-ca.pem")
        self.endpoint = f"https://127.0.0.1:{self.ports['api']}"

    def proxy_command(self, port=None):
        if PROXY_MODE == "socat":
            return f"socat - TCP:127.0.0.1:{self.sshd_port}"
        port = self.ports["ws"] if port is None else port
        return f"{shlex.quote(BINARY)} ssh-proxy --port {port} %h"

    def _write_ssh_config(self):
        if self.known_hosts_mode == "pinned":
            known = ["UserKnownHostsFile " + self.path("known_hosts_pinned"),
                     "StrictHostKeyChecking yes"]
        else:
            known = ["UserKnownHostsFile " + self.path("known_hosts"),
                     "StrictHostKeyChecking accept-new"]
        lines = [
            "Host *",
            f"    User {self.user}",
            f"    ProxyCommand {self.proxy_command()}",
            f"    IdentityFile {self.path('user_key')}",
            "    IdentitiesOnly yes",
            "    IdentityAgent none",
            "    GlobalKnownHostsFile /dev/null",
            *("    " + k for k in known),
            "    UpdateHostKeys no",
            "    CheckHostIP no",
            "    BatchMode yes",
            "    PasswordAuthentication no",
            "    KbdInteractiveAuthentication no",
            "    ControlMaster no",
            "    ControlPath none",
            "    ForwardAgent no",
            "    ForwardX11 no",
            "    ConnectTimeout 30",
            "    ServerAliveInterval 0",
        ]
        if self.quiet_ssh:
            lines.append("    LogLevel ERROR")
        self.ssh_config = self.path("ssh_config")
        with open(self.ssh_config, "w") as f:
            f.write("\n".join(lines) + "\n")

    # -- environment and commands

    def env(self, **overrides):
        """The environment ssh and the binary run in. A value of None removes
        the variable."""
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        env.update({
            "TOVANE_API_KEY": API_KEY,
            "TOVANE_REMOTE_ENDPOINT": self.endpoint,
            "SSL_CERT_FILE": self.ca_file,
            "TOVANE_E2E_MARK": self.mark,
            "LC_ALL": "C",
        })
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def ssh_argv(self, *args, tool="ssh"):
        return [tool, "-F", self.ssh_config, *args]

    def ssh(self, *args, tool="ssh", env=None, timeout=120, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("capture_output", True)
        return subprocess.run(self.ssh_argv(*args, tool=tool), env=env or self.env(), timeout=timeout, **kw)

    def binary_argv(self, host, port=None):
        return [BINARY, "ssh-proxy", "--port", str(self.ports["ws"] if port is None else port), host]

    def run_binary(self, host, port=None, env=None, input=b"", timeout=60):
        """Runs the binary directly with pipes; returns (status, stdout, stderr)."""
        p = subprocess.run(self.binary_argv(host, port), env=env or self.env(), input=input,
                           capture_output=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr.decode(errors="replace")

    def spawn_binary(self, host, port=None, env=None, **kw):
        kw.setdefault("stdin", subprocess.PIPE)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self.binary_argv(host, port), env=env or self.env(), **kw)

    # -- stand-in control

    def control(self, method, path, body=None, timeout=10):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports['control']}{path}", data=data,
                                     method=method)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=timeout) as r:
            return json.loads(r.read())

    def configure(self, patch):
        return self.control("POST", "/config", patch)

    def reset(self):
        """Back to the start configuration with an empty log."""
        self.control("POST", "/reset")

    def log(self):
        return self.control("GET", "/log")

    def wait_log(self, predicate, timeout=10, what="a stand-in log entry"):
        return wait_until(lambda: predicate(self.log()), timeout, interval=0.02, what=what)

    def wait_ws_ended(self, count=1, timeout=15):
        def done(log):
            ws = log["ws"]
            return log if len(ws) >= count and all(e.get("ended") for e in ws) else None
        return self.wait_log(done, timeout, what=f"{count} WebSocket session(s) to end")

    def leftover_processes(self, timeout=5.0):
        """Processes carrying this fixture's mark (ssh, the binary) that are
        still alive after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = marked_processes(self.mark)
            if not left or time.monotonic() >= deadline:
                return [(p, process_name(p)) for p in left]
            time.sleep(0.05)

    def debug_logs(self):
        out = []
        for name in ("sshd.log", "standin.log"):
            with contextlib.suppress(OSError), open(self.path(name), "rb") as f:
                text = f.read().decode(errors="replace").strip()
                if text:
                    out.append(f"--- {name}\n{text[-4000:]}")
        return "\n".join(out)


def endpoints(log):
    return [e["endpoint"] for e in log["rest"]]


def rest_connections(log):
    return sorted({e["conn"] for e in log["rest"]})


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def write_random_file(path, size):
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 4 * MIB))
            h.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------- runner

def run_tests(tests, fixture_factory=None):
    """Runs (name, function) pairs. A function with one parameter gets the
    shared fixture (made on first use, reset before each test); one without
    makes its own. Prints one line per test and a final "N passed, M failed"
    (", K skipped" when some were); returns the exit status. Test names given
    on the command line select a subset."""
    import inspect
    passed = failed = skipped = 0
    only = set(sys.argv[1:])
    fixture = None
    try:
        for name, fn in tests:
            if only and name not in only:
                continue
            started = time.monotonic()
            try:
                if inspect.signature(fn).parameters:
                    if fixture is None:
                        fixture = fixture_factory()
                        fixture.__enter__()
                    fixture.reset()
                    fn(fixture)
                else:
                    fn()
            except Skip as e:
                skipped += 1
                print(f"skip  {name}: {e}", flush=True)
                continue
            except Exception:
                failed += 1
                print(f"FAIL  {name} ({time.monotonic() - started:.1f} s)", flush=True)
                traceback.print_exc(file=sys.stdout)
                logs = fixture.debug_logs() if fixture is not None else ""
                if logs:
                    print(logs, flush=True)
                continue
            passed += 1
            print(f"ok    {name} ({time.monotonic() - started:.1f} s)", flush=True)
    finally:
        if fixture is not None:
            fixture.__exit__(None, None, None)
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line, flush=True)
    return 0 if failed == 0 else 1
