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
import socket
import ssl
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


# (front end, whether it sends an early hint (103) before every answer)
FRONT_ENDS = [
    (harness.FrontEnd, False),
    (harness.HaproxyFrontEnd, True),
]


def test_remote_command_through_a_front_end(sb):
    """The same chain with a real TLS front end before the service: the REST
    calls speak HTTP/2 over one connection, the upgrade HTTP/1.1. Through
    haproxy every answer, the upgrade's 101 included, comes after a 103
    Early Hints, which the program passes over; the front end is then asked
    by hand, over each protocol, to show that the 103s were really sent."""
    need_binary()
    for front_end, early_hints in FRONT_ENDS:
        sb.reset()
        with front_end(sb) as front:
            env = sb.env(TOVANE_REMOTE_ENDPOINT=front.url)
            command = f"{harness.shlex.quote(harness.BINARY)} ssh-proxy --port {front.port} %h"
            p = sb.ssh("-o", "ProxyCommand=" + command, "ws-1", "echo through-the-front", env=env)
            assert p.returncode == 0, (front.NAME, p.returncode, p.stderr, front.error_log())
            assert p.stdout == b"through-the-front\n", (front.NAME, p.stdout)
            assert harness.endpoints(sb.log()) == ["verify", "get", "exchange"], sb.log()["rest"]
            sb.wait_ws_ended(1)
            harness.wait_until(lambda: len(front.requests()) >= 4, 10, what="the front end's log")
            rest = [r for r in front.requests() if r[3] != "/ssh"]
            (upgrade,) = [r for r in front.requests() if r[3] == "/ssh"]
            assert [r[1] for r in rest] == ["HTTP/2.0"] * 3, (front.NAME, rest)
            assert len({r[0] for r in rest}) == 1, (front.NAME, rest)
            assert upgrade[1:] == ("HTTP/1.1", "GET", "/ssh", 101), (front.NAME, upgrade)

            sb.configure({"ws": "echo"})  # the probe's upgrade reaches no sshd
            hint = [103] if early_hints else []
            heads = h1_heads(front, "/ssh", UPGRADE_HEADERS)
            assert [status for status, _ in heads] == hint + [101], (front.NAME, heads)
            if early_hints:
                assert heads[0][1].lower() == "link: " + harness.EARLY_HINT_LINK.lower(), heads
            got = h2_statuses(front, "/orvanta/v1beta/organizations/org-1/workspaces/ws-1")
            assert got == hint + [200], (front.NAME, got)


UPGRADE_HEADERS = [("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Version", "13"),
                   ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), ("Authorization", "Bearer ws-token")]
PROBE_TIMEOUT_SECONDS = 10


def _tls(front, alpn):
    ctx = ssl.create_default_context(cafile=front.sb.ca_file)
    ctx.set_alpn_protocols([alpn])
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", front.port), timeout=PROBE_TIMEOUT_SECONDS),
                           server_hostname="127.0.0.1")
    assert sock.selected_alpn_protocol() == alpn, (front.NAME, sock.selected_alpn_protocol())
    return sock


def h1_heads(front, target, headers):
    """[(status, header lines)] of the heads the front end answers one
    HTTP/1.1 request with, up to the first that is not informational or is
    a 101, read raw: Python's own client takes a 103 for the answer."""
    with _tls(front, "http/1.1") as sock:
        lines = [f"GET {target} HTTP/1.1", "Host: 127.0.0.1", *(f"{k}: {v}" for k, v in headers)]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data, heads = b"", []
        while not heads or (100 <= heads[-1][0] < 200 and heads[-1][0] != 101):
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                assert chunk, (front.NAME, heads, data)
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            status_line, _, fields = head.decode("latin-1").partition("\r\n")
            heads.append((int(status_line.split()[1]), fields))
        return heads


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_SETTINGS = 0, 1, 4
H2_END_STREAM, H2_ACK, H2_END_HEADERS = 0x1, 0x1, 0x4
# The statuses that the static table of HPACK (RFC 7541, appendix A) holds whole.
HPACK_STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
HPACK_STATUS_NAME = 8  # the static table's index of ":status"


def _h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def _hpack_literal(name, value):
    """A header field as a literal without indexing and a new name, not
    Huffman-coded: every decoder takes it, and no table is needed."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def _hpack_status(block):
    """The :status of a response's header block: its first field (pseudo-header
    fields come first), indexed in the static table or a literal under its
    static name. A value in Huffman code is not decoded here, and fails."""
    first = block[0]
    if first & 0x80:
        return HPACK_STATIC_STATUS[first & 0x7F]
    assert first & 0xE0 != 0x20, f"a table size update first: {block!r}"
    name = first & (0x3F if first & 0x40 else 0x0F)
    assert name == HPACK_STATUS_NAME and not block[1] & 0x80, f"a :status not decoded here: {block!r}"
    return int(block[2:2 + block[1]])


def h2_statuses(front, path):
    """The :status of every head the front end answers one HTTP/2 GET with,
    up to the first that is not informational, over a connection made by
    hand: Python has no HTTP/2 client of its own."""
    request = b"".join(_hpack_literal(k, v) for k, v in (
        (b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"127.0.0.1"), (b":path", path.encode()),
        (b"authorization", b"Bearer " + harness.API_KEY.encode())))
    statuses = []
    with _tls(front, "h2") as sock:
        sock.sendall(H2_PREFACE + _h2_frame(H2_SETTINGS, 0, 0)
                     + _h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, request))
        data = b""
        while not statuses or 100 <= statuses[-1] < 200:
            while len(data) < 9 or len(data) < 9 + int.from_bytes(data[:3], "big"):
                chunk = sock.recv(65536)
                assert chunk, (front.NAME, statuses, data)
                data += chunk
            size, kind, flags = int.from_bytes(data[:3], "big"), data[3], data[4]
            stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            payload, data = data[9:9 + size], data[9 + size:]
            if kind == H2_SETTINGS and not flags & H2_ACK:
                sock.sendall(_h2_frame(H2_SETTINGS, H2_ACK, 0))
            elif kind == H2_HEADERS and stream == 1:
                # No padding, priority or CONTINUATION in a head this small.
                assert flags & ~H2_END_STREAM == H2_END_HEADERS, (front.NAME, flags)
                statuses.append(_hpack_status(payload))
    return statuses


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
