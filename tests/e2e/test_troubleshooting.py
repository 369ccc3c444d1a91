#!/usr/bin/python3
"""The network failures of README.md's troubleshooting table (which the
manual page carries too) against the program: each is made on this machine
and the program's report must end in the table's cause, word for word.

The table shows most of them as the first API call meets them: this test
makes each one on that call and on the tunnel, the last step, which word
them alike; a row the test can make exactly (the same URL) must be the
program's whole line. A row whose failure this test cannot make fails it,
so a new row is checked or noticed.

It runs in network and mount namespaces of its own (it starts itself again
under unshare): only a loopback interface, and names resolved from a hosts
file that knows localhost alone, so a lookup fails as "no such host" and
nothing leaves the namespace. The TLS handshake case waits for the
program's own 10-second limit."""

import fcntl
import http
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import need_binary  # noqa: E402

INSIDE = "TOVANE_TROUBLESHOOTING_NAMESPACE"  # inside: the folder of its hosts file
TUNNEL_PREFIX = "Error: ssh-proxy: websocket dial "
API_PREFIX = 'Error: ssh-proxy: Post "'
VERIFY_PATH = "/orvanta/v1beta/workspace-tokens:verifyKey"
API_HOST = "api.tovane.dev"  # not loopback, and resolves nowhere here
# What the causes of the table look like, and what each needs made.
CAUSES = [
    ("proxy refuses", re.compile(r"proxyconnect tcp: proxy refused the tunnel: (?P<status>\d{3}) .+")),
    ("proxy down", re.compile(r"proxyconnect tcp: dial tcp 127\.0\.0\.1:(?P<port>\d+): connect: connection refused")),
    ("name", re.compile(r"dial tcp: lookup (?P<host>[^ :]+): no such host")),
    ("refused", re.compile(r"dial tcp (?P<ip>127\.[\d.]+):(?P<port>\d+): connect: connection refused")),
    ("handshake timeout", re.compile(r"TLS handshake timeout")),
    ("untrusted", re.compile(r"tls: failed to verify certificate: unable to get local issuer certificate")),
]
DEFAULT_PORT = 443
PROXIED_HOST = "myworkspace.sandbox.tovane.dev"  # not loopback, so the proxy is asked for it


def table_rows():
    """(what the row shows, its cause) for each row naming a network failure."""
    root = os.environ.get("TOVANE_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    start = readme.index("\n## Troubleshooting\n")
    section = readme[start:readme.find("\n## ", start + 1)]
    rows = []
    for seen in re.findall(r"^\| [^`|]*`([^`]+)`[^|]* \|", section, re.M):
        cause = seen.rsplit('": ', 1)[-1] if '": ' in seen else None
        if cause and any(p.fullmatch(cause) for _, p in CAUSES):
            rows.append((seen, cause))
        elif re.search(r"dial tcp|proxyconnect|TLS handshake|tls: ", seen):
            rows.append((seen, None))  # looks like one, but no case makes it
    return rows


class Listener:
    """A loopback listener that answers each connection with `answer` (None:
    holds it open and says nothing)."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            if self.answer is not None:
                conn.recv(4096)
                conn.sendall(self.answer)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def make(kind, m, sb, ws_ids):
    """(workspace ID, port, environment) that make the failure, and what is
    to close afterwards."""
    plain_api = f"http://127.0.0.1:{sb.ports['plain_api']}"
    if kind == "name":
        return ws_ids[m["host"]], DEFAULT_PORT, {}, None
    if kind == "refused":
        return ws_ids[m["ip"]], int(m["port"]), {}, None
    if kind == "handshake timeout":
        silent = Listener(None)
        return ws_ids["127.0.0.1"], silent.port, {}, silent
    if kind == "untrusted":  # the API in plain HTTP: only the workspace's TLS is distrusted
        return ws_ids["127.0.0.1"], None, {"SSL_CERT_FILE": sb.other_ca_file,
                                           "TOVANE_REMOTE_ENDPOINT": plain_api}, None
    if kind == "proxy refuses":
        # The proxy's reason is the standard one: the program passes it on.
        status = http.HTTPStatus(int(m["status"]))
        proxy = Listener(f"HTTP/1.1 {status.value} {status.phrase}\r\nContent-Length: 0\r\n\r\n".encode())
        return ws_ids[PROXIED_HOST], DEFAULT_PORT, {"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}, proxy
    if kind == "proxy down":
        return ws_ids[PROXIED_HOST], DEFAULT_PORT, {"HTTPS_PROXY": f"http://127.0.0.1:{m['port']}"}, None
    raise AssertionError(kind)


def make_for_api(kind, m, sb):
    """(API base URL, environment) that make the failure on the first API
    call, and what is to close afterwards."""
    if kind == "name":
        return f"https://{m['host']}", {}, None
    if kind == "refused":
        return f"https://{m['ip']}:{m['port']}", {}, None
    if kind == "handshake timeout":
        silent = Listener(None)
        return f"https://127.0.0.1:{silent.port}", {}, silent
    if kind == "untrusted":
        return f"https://127.0.0.1:{sb.ports['api']}", {"SSL_CERT_FILE": sb.other_ca_file}, None
    if kind == "proxy refuses":
        status = http.HTTPStatus(int(m["status"]))
        proxy = Listener(f"HTTP/1.1 {status.value} {status.phrase}\r\nContent-Length: 0\r\n\r\n".encode())
        return f"https://{API_HOST}", {"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}, proxy
    if kind == "proxy down":
        return f"https://{API_HOST}", {"HTTPS_PROXY": f"http://127.0.0.1:{m['port']}"}, None
    raise AssertionError(kind)


def api_failure(kind, m, seen, sb):
    """What is wrong with the program's report of the failure on the first
    API call, or None."""
    endpoint, env, opened = make_for_api(kind, m, sb)
    want = f'{API_PREFIX}{endpoint}{VERIFY_PATH}": {m.string}\n'
    if seen.startswith(API_PREFIX) and seen.startswith(f"{API_PREFIX}{endpoint}{VERIFY_PATH}\""):
        if seen + "\n" != want:  # made exactly as the table shows it: the whole line
            return f"the table's row {seen!r} is not what its failure gives, {want!r}"
    sb.reset()
    try:
        status, out, err = sb.run_binary("ws-0", env=sb.env(TOVANE_REMOTE_ENDPOINT=endpoint, **env), timeout=60)
    finally:
        if opened:
            opened.close()
    calls = harness.endpoints(sb.log())
    if (status, out, err, calls) != (1, b"", want, []):
        return f"{kind} (API): status {status}, calls {calls}, report {err!r}; want {want!r}"
    print(f"      {kind} (API): {err.strip()}")
    return None


def test_network_failures_of_the_table():
    need_binary()
    rows = table_rows()
    unknown = [seen for seen, cause in rows if cause is None]
    assert not unknown, f"rows whose failure this test cannot make: {unknown}"
    assert len(rows) >= 8, f"only {len(rows)} network rows in the table: {rows}"
    hosts = {"127.0.0.1", PROXIED_HOST}
    for _, cause in rows:
        if m := CAUSES[2][1].fullmatch(cause):
            hosts.add(m["host"])
    workspaces = [{"id": f"ws-{i}", "uri": h} for i, h in enumerate(sorted(hosts))]
    ws_ids = {w["uri"]: w["id"] for w in workspaces}
    failures = []
    with harness.Sandbox(workspaces=workspaces, page_size=100, label="tovane-e2e-trouble") as sb:
        for seen, cause in rows:
            kind, m = next((k, p.fullmatch(cause)) for k, p in CAUSES if p.fullmatch(cause))
            ws_id, port, env, opened = make(kind, m, sb, ws_ids)
            port = sb.ports["ws"] if port is None else port
            host = next(w["uri"] for w in workspaces if w["id"] == ws_id)
            url = f"wss://{host}:{port}/ssh"
            want = (f"{TUNNEL_PREFIX}{url}: failed to WebSocket dial: failed to send handshake request: "
                    f'Get "{url}": {cause}\n')
            if seen.startswith(TUNNEL_PREFIX):  # the tunnel's own row: the whole line
                want_line = seen + "\n"
                if want_line != want:
                    failures.append(f"the table's tunnel row {seen!r} is not what its failure gives, {want!r}")
            sb.reset()
            try:
                status, out, err = sb.run_binary(ws_id, port=port, env=sb.env(**env), timeout=60)
            finally:
                if opened:
                    opened.close()
            calls = harness.endpoints(sb.log())
            if (status, out, err, calls) != (1, b"", want, ["verify", "get", "exchange"]):
                failures.append(f"{kind}: status {status}, calls {calls}, report {err!r}; want {want!r}")
            else:
                print(f"      {kind}: {err.strip()}")
            if problem := api_failure(kind, m, seen, sb):
                failures.append(problem)
    assert not failures, "\n  " + "\n  ".join(failures)


def enter_namespace(etc):
    """Inside the new namespaces: loopback up; names from a hosts file of
    ours alone, written to `etc` (bind mounts that only this mount namespace
    sees)."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH14x", b"lo", 0))[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    for name, text in (("hosts", "127.0.0.1 localhost\n::1 localhost\n"), ("nsswitch.conf", "hosts: files\n")):
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", os.path.join(etc, name), f"/etc/{name}"], check=True)


TESTS = [("network_failures_of_the_table", test_network_failures_of_the_table)]

if __name__ == "__main__":
    if not os.environ.get(INSIDE):
        with tempfile.TemporaryDirectory(prefix="tovane-e2e-trouble-etc-") as etc:
            p = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                                sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                               env=dict(os.environ, **{INSIDE: etc}))
        sys.exit(p.returncode)
    enter_namespace(os.environ[INSIDE])
    sys.exit(harness.run_tests(TESTS))
