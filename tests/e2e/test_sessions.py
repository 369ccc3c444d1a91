#!/usr/bin/python3
"""Sessions through the whole chain: real ssh -> tovane-ssh-proxy -> stand-in
-> real sshd. Remote commands by workspace ID and by host name, an interactive
session under a pseudo-terminal, 20 sessions at once, and the binary run
directly on a pipe until end of input."""

import fcntl
import hashlib
import os
import re
import select
import subprocess
import sys
import termios
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import need_binary  # noqa: E402


def _header(entry, name):
    return [v for k, v in entry["headers"] if k.lower() == name.lower()]


def test_remote_command_by_id_and_by_host_name(sb):
    # (host argument, extra environment, REST calls the lookup needs)
    cases = [
        ("ws-1", {}, ["verify", "get", "exchange"]),
        ("127.0.0.1", {}, ["verify", "list", "list", "exchange"]),
        ("ws-1", {"TOVANE_ORGANIZATION_ID": harness.ORGANIZATION}, ["verify", "get", "exchange"]),
    ]
    for host, extra, expected in cases:
        sb.reset()
        p = sb.ssh(host, 'echo "conn=$SSH_CONNECTION"; echo "user=$(id -un)"; exit 7', env=sb.env(**extra))
        out = p.stdout.decode()
        assert p.returncode == 7, (host, p.returncode, p.stderr)  # the remote status comes back
        assert p.stderr == b"", (host, p.stderr)
        m = re.search(r"^conn=127\.0\.0\.1 \d+ 127\.0\.0\.1 (\d+)$", out, re.M)
        assert m and int(m.group(1)) == sb.sshd_port, (host, out)  # landed on our sshd
        assert f"user={sb.user}\n" in out, out
        if harness.PROXY_MODE == "socat":
            continue
        log = sb.log()
        assert harness.endpoints(log) == expected, (host, harness.endpoints(log))
        # One TLS connection carries all the REST calls of a run.
        assert len(harness.rest_connections(log)) == 1, (host, [(e["endpoint"], e["conn"]) for e in log["rest"]])
        for e in log["rest"]:
            assert _header(e, "Authorization") == ["Bearer " + harness.API_KEY], e["headers"]
            assert _header(e, "X-Brellix-Organization-Id") == (
                [extra["TOVANE_ORGANIZATION_ID"]] if extra else []), e["headers"]
        if host == "127.0.0.1":
            assert log["rest"][2]["target"].endswith("?page.cursor=c%2B+%26%3D%2F2"), log["rest"][2]["target"]
        exchange = log["rest"][-1]
        assert exchange["body"] == '{"workspaceId":"ws-1"}', exchange["body"]
        sb.wait_ws_ended(1)
        (ws,) = sb.log()["ws"]
        assert ws["handshake_status"] == 101 and ws["target"] == "/ssh", ws
        assert _header(ws, "Authorization") == ["Bearer ws-token"], ws["headers"]
        assert ws["client_errors"] == [], ws["client_errors"]
        assert all(f["masked"] and f["opcode"] in (2, 8, 10) for f in ws["frames"]), ws["frames"][:5]
        assert ws["bytes_received"] > 0 and ws["bytes_sent"] > 0, ws


def test_remote_command_through_a_front_end(sb):
    """The same chain with a real TLS front end (nginx) before the service:
    the REST calls speak HTTP/2 over one connection, the upgrade HTTP/1.1."""
    need_binary()
    with harness.FrontEnd(sb) as front:
        env = sb.env(TOVANE_REMOTE_ENDPOINT=front.url)
        command = f"{harness.shlex.quote(harness.BINARY)} ssh-proxy --port {front.port} %h"
        p = sb.ssh("-o", "ProxyCommand=" + command, "ws-1", "echo through-the-front", env=env)
        assert p.returncode == 0, (p.returncode, p.stderr, front.error_log())
        assert p.stdout == b"through-the-front\n", p.stdout
        assert harness.endpoints(sb.log()) == ["verify", "get", "exchange"], sb.log()["rest"]
        sb.wait_ws_ended(1)
        harness.wait_until(lambda: len(front.requests()) >= 4, 10, what="the front end's log")
        rest = [r for r in front.requests() if r[3] != "/ssh"]
        (upgrade,) = [r for r in front.requests() if r[3] == "/ssh"]
        assert [r[1] for r in rest] == ["HTTP/2.0"] * 3, rest
        assert len({r[0] for r in rest}) == 1, rest
        assert upgrade[1:] == ("HTTP/1.1", "GET", "/ssh", 101), upgrade


class Terminal:
    """A program on a pseudo-terminal that is its controlling terminal, driven
    like a person typing (so Ctrl-C is what a terminal makes of it)."""

    def __init__(self, argv, env):
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.buffer = b""

    def send(self, data):
        os.write(self.master, data)

    def expect(self, pattern, timeout=20):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} on the terminal within {timeout} s; got {self.buffer[-500:]!r}")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.5))
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: ssh has gone and closed the terminal
                    chunk = b""
                if not chunk and self.proc.poll() is not None:
                    raise AssertionError(f"ssh ended ({self.proc.returncode}) before {pattern!r}; "
                                         f"got {self.buffer[-500:]!r}")
                self.buffer += chunk

    def close(self):
        if self.proc.poll() is None:
            harness.kill_tree(self.proc, grace=2)
        os.close(self.master)


def test_interactive_session_on_a_terminal(sb):
    argv = sb.ssh_argv("-tt", "ws-1", "env PS1='e2e$ ' TERM=dumb /bin/sh -i")
    term = Terminal(argv, sb.env(TERM="dumb"))
    try:
        term.expect(rb"e2e\$ ")
        term.send(b"echo typed-$((6*7))\r")
        term.expect(rb"echo typed-\$\(\(6\*7\)\)\r\n")  # the remote terminal echoes what was typed
        term.expect(rb"typed-42\r\n")  # and the remote shell ran it
        term.expect(rb"e2e\$ ")
        # Ctrl-C is a byte like any other here: it interrupts the remote
        # command, not ssh or the proxy.
        term.send(b"sleep 30\r")
        term.expect(rb"sleep 30\r\n")
        # A Ctrl-C that lands while the shell is still starting sleep is taken
        # by the shell and sleep then runs its course: repeat it until the
        # prompt is back.
        for attempt in range(10):
            term.send(b"\x03")
            try:
                term.expect(rb"e2e\$ ", timeout=1)
                break
            except AssertionError:
                if attempt == 9:
                    raise
        term.send(b"tty; exit 3\r")
        term.expect(rb"/dev/pts/\d+")
        status = term.proc.wait(timeout=20)
        assert status == 3, status
    finally:
        term.close()


def test_twenty_sessions_in_parallel(sb):
    count = 20
    payload = os.urandom(256 * 1024)
    digest = hashlib.sha256(payload).hexdigest()
    results = [None] * count

    def one(i):
        host = "ws-1" if i % 2 == 0 else "127.0.0.1"
        try:
            p = sb.ssh(host, f"echo session-{i}; sha256sum", input=payload, stdin=None, timeout=120)
            results[i] = (p.returncode, p.stdout.decode(), p.stderr.decode())
        except Exception as e:  # noqa: BLE001 - reported below
            results[i] = (None, "", repr(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=180)
    failures = [(i, r) for i, r in enumerate(results)
                if r is None or r[0] != 0 or r[1] != f"session-{i}\n{digest}  -\n"]
    assert not failures, failures
    # Nothing of ours is left: no ssh, no tovane-ssh-proxy, no sshd session.
    left = sb.leftover_processes(timeout=10)
    assert not left, left
    harness.wait_until(lambda: not harness.descendants(sb.sshd.pid), 10, what="sshd sessions to end")
    if harness.PROXY_MODE != "socat":
        log = sb.wait_ws_ended(count)
        assert len(log["ws"]) == count, len(log["ws"])
        assert all(e["handshake_status"] == 101 for e in log["ws"])


def test_binary_on_pipes_until_end_of_input(sb):
    """Run directly, as ssh would run it: the server's banner arrives on
    standard output; end of input closes the WebSocket with 1000 and the
    process exits 0 with nothing on standard error."""
    need_binary()
    proc = sb.spawn_binary("ws-1")
    try:
        banner = b""
        deadline = time.monotonic() + 30
        while b"\n" not in banner and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                banner += chunk
        assert banner.startswith(b"SSH-2.0-OpenSSH"), banner
        proc.stdin.write(b"SSH-2.0-e2e\r\n")
        proc.stdin.close()
        status = proc.wait(timeout=15)
        err = proc.stderr.read()
        assert status == 0 and err == b"", (status, err)
        (ws,) = sb.wait_ws_ended(1)["ws"]
        assert ws["closed_by"] == "client" and ws["close_code"] == 1000, ws
        assert ws["close_reason"] == "", ws
        assert ws["bytes_received"] == len(b"SSH-2.0-e2e\r\n"), ws
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


TESTS = [
    ("remote_command_by_id_and_by_host_name", test_remote_command_by_id_and_by_host_name),
    ("remote_command_through_a_front_end", test_remote_command_through_a_front_end),
    ("interactive_session_on_a_terminal", test_interactive_session_on_a_terminal),
    ("twenty_sessions_in_parallel", test_twenty_sessions_in_parallel),
    ("binary_on_pipes_until_end_of_input", test_binary_on_pipes_until_end_of_input),
]

if __name__ == "__main__":
    sys.exit(harness.run_tests(TESTS, lambda: harness.Sandbox(label="tovane-e2e-sessions")))
