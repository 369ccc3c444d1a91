#!/usr/bin/python3
"""Every row of README.md's troubleshooting table (which the manual page
carries too) against the program: each line the table shows is made on this
machine, and the program must print it, word for word.

A network failure (the part after the last `": ` of its line) is made twice:
on the first API call and on the tunnel, the last step, which word it alike;
where the test can make it exactly (the same URL) the whole line must match,
elsewhere its cause. Any other row is made once, against the stand-in: the
service's address that the row shows (`https://api.tovane.dev`, a
workspace's `wss://` URL) is the stand-in's in the comparison, and the rest
of the line must be the row's. A row that no case here makes fails the test,
so a new row is checked or noticed.

It runs in network and mount namespaces of its own (it starts itself again
under unshare): only a loopback interface, so nothing leaves the namespace,
and names resolved from a hosts file of its own. Each case sets what its
failure needs: names the hosts file knows, a name server that never answers
(on loopback, where nothing listens) for a machine offline, a route that
rejects an address. The TLS handshake case waits for the program's own
10-second limit, the deadline case for its 30-second limit per API call."""

import fcntl
import http
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import ScriptedListener, need_binary  # noqa: E402

INSIDE = "TOVANE_TROUBLESHOOTING_NAMESPACE"  # inside: the folder of its resolver files
TUNNEL_PREFIX = "Error: ssh-proxy: websocket dial "
API_PREFIX = 'Error: ssh-proxy: Post "'
VERIFY_PATH = "/orvanta/v1beta/workspace-tokens:verifyKey"
API_HOST = "api.tovane.dev"  # not loopback, and resolves nowhere here unless a case says so
# A name server on loopback where nothing listens in the namespace: every
# query is refused at once, as on a machine whose name server is out of reach.
SILENT_NAMESERVER = "127.0.0.53"
# What the causes of the table look like, and what each needs made.
CAUSES = [
    ("proxy refuses", re.compile(r"proxyconnect tcp: proxy refused the tunnel: (?P<status>\d{3}) .+")),
    ("proxy down", re.compile(r"proxyconnect tcp: dial tcp 127\.0\.0\.1:(?P<port>\d+): connect: connection refused")),
    ("socks login wanted", re.compile(r"proxyconnect tcp: SOCKS5 proxy requires a user name and password")),
    ("socks login refused",
     re.compile(r'proxyconnect tcp: SOCKS5 proxy refused the user name and password of user "(?P<user>[^"]+)"')),
    ("socks refuses", re.compile(r"proxyconnect tcp: proxy refused the tunnel: SOCKS5 reply 5 \(connection refused\)")),
    ("socks closes", re.compile(r"proxyconnect tcp: SOCKS5 greeting: EOF")),
    ("proxy certificate", re.compile(r"proxyconnect tcp: tls: failed to verify certificate: hostname mismatch")),
    ("proxy scheme", re.compile(r'proxyconnect tcp: unsupported proxy scheme "(?P<scheme>[a-z0-9]+)"')),
    ("name", re.compile(r"dial tcp: lookup (?P<host>[^ :]+): no such host")),
    ("offline name", re.compile(r"dial tcp: lookup (?P<host>[^ :]+): temporary failure in name resolution")),
    ("refused", re.compile(r"dial tcp (?P<ip>127\.[\d.]+):(?P<port>\d+): connect: connection refused")),
    ("unreachable", re.compile(r"dial tcp (?P<ip>[\d.]+):(?P<port>\d+): connect: network is unreachable")),
    ("no route", re.compile(r"dial tcp (?P<ip>[\d.]+):(?P<port>\d+): connect: no route to host")),
    ("handshake timeout", re.compile(r"TLS handshake timeout")),
    ("untrusted", re.compile(r"tls: failed to verify certificate: unable to get local issuer certificate")),
]
DEFAULT_PORT = 443
PROXIED_HOST = "myworkspace.sandbox.tovane.dev"  # not loopback, so the proxy is asked for it
MICROSOCKS = "/usr/bin/microsocks"
STUNNEL = "/usr/bin/stunnel4"
SOCKS_PASSWORD = "s3cret"  # the password the SOCKS proxy wants; a row's user gives another
STALE_TOKEN = "stale-token"  # a workspace token the sandbox does not accept
INTERRUPT_WAIT = 10  # seconds for the program to end after Ctrl-C
DEADLINE_WAIT = 60  # seconds for a run that waits for the 30-second limit of an API call


def code_span(cell):
    """The text of the first code span of a Markdown table cell, or None."""
    m = re.search(r"(`+)(.+?)(?<!`)\1(?!`)", cell)
    if not m:
        return None
    text = m.group(2)
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == " " and text.strip() else text


def table_rows():
    """The line that each row of the table shows."""
    root = os.environ.get("TOVANE_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    start = readme.index("\n## Troubleshooting\n")
    section = readme[start:readme.find("\n## ", start + 1)]
    rows = []
    for first in re.findall(r"^\| (.+?) \| .* \|$", section, re.M):
        if first == "You see" or set(first) <= set("-|"):
            continue
        rows.append(code_span(first) or first)
    return rows


def network_cause(seen):
    """(kind, match) of the network failure a row shows, or None."""
    if '": ' not in seen:
        return None
    cause = seen.rsplit('": ', 1)[-1]
    return next(((k, p.fullmatch(cause)) for k, p in CAUSES if p.fullmatch(cause)), None)


class Resolver:
    """The namespace's /etc/hosts, nsswitch.conf and resolv.conf: files of
    ours bound over the system's, rewritten in place for each case (every
    run of the program is a new process, which reads them afresh)."""

    def __init__(self, etc):
        self.etc = etc

    def set(self, names=None, offline=False):
        """`names` (host name -> address) beside localhost; `offline`: names
        the hosts file does not know go to the silent name server."""
        hosts = "127.0.0.1 localhost\n::1 localhost\n" + "".join(f"{a} {n}\n" for n, a in (names or {}).items())
        for name, text in (("hosts", hosts),
                           ("nsswitch.conf", "hosts: files dns\n" if offline else "hosts: files\n"),
                           ("resolv.conf", f"nameserver {SILENT_NAMESERVER}\n")):
            with open(os.path.join(self.etc, name), "r+") as f:
                f.truncate()
                f.write(text)


class Conditions:
    """What one run needs around it: the resolver's state, a route that
    rejects an address, a listener; all undone afterwards."""

    def __init__(self, names=None, offline=False, rejected=None, opened=None):
        self.names, self.offline, self.rejected, self.opened = names, offline, rejected, opened

    def __call__(self, resolver):
        self.resolver = resolver
        return self

    def __enter__(self):
        self.resolver.set(self.names, self.offline)
        if self.rejected:
            subprocess.run(["ip", "route", "add", "unreachable", f"{self.rejected}/32"], check=True)
        return self

    def __exit__(self, *exc):
        if self.rejected:
            subprocess.run(["ip", "route", "del", "unreachable", f"{self.rejected}/32"], check=True)
        if self.opened:
            self.opened.close()
        self.resolver.set()


class Program:
    """A proxy of the test's on a loopback port: started at once, and ended
    by close() (the Conditions' `opened`)."""

    def __init__(self, name, argv_for):
        self.dir = tempfile.mkdtemp(prefix=f"tovane-e2e-trouble-{name}-")
        self.port = harness.free_port()
        out = open(os.path.join(self.dir, "output"), "wb")
        self.proc = subprocess.Popen(argv_for(self), stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name} ended")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        harness.wait_until(listening, 10, what=f"{name} to listen")

    def close(self):
        harness.kill_tree(self.proc)
        subprocess.run(["rm", "-rf", self.dir], check=False)


def microsocks(user=None):
    """A real SOCKS5 proxy; with `user`, it wants that user and SOCKS_PASSWORD."""
    login = ["-u", user, "-P", SOCKS_PASSWORD] if user else []
    return Program("microsocks", lambda p: [MICROSOCKS, "-i", "127.0.0.1", "-p", str(p.port), *login])


def tls_proxy(sb):
    """A real TLS front (stunnel) with the stand-in's certificate, for
    localhost and 127.0.0.1 alone; what is behind it is never reached."""
    def argv(p):
        conf = os.path.join(p.dir, "stunnel.conf")
        state = sb.path("standin")
        with open(conf, "w") as f:
            f.write(f"foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:{p.port}\n"
                    f"connect = 127.0.0.1:{harness.free_port()}\n"
                    f"cert = {state}/server.pem\nkey = {state}/server-key.pem\n")
        return [STUNNEL, conf]
    return Program("stunnel", argv)


def proxy_conditions(kind, m, sb, names=None):
    """(HTTPS_PROXY, conditions) for a failure of a SOCKS or TLS proxy."""
    if kind == "socks login wanted":
        proxy = microsocks(user="alice")
        return f"socks5://127.0.0.1:{proxy.port}", Conditions(opened=proxy)
    if kind == "socks login refused":
        proxy = microsocks(user="someone-else")
        return f"socks5://{m['user']}:{SOCKS_PASSWORD}@127.0.0.1:{proxy.port}", Conditions(opened=proxy)
    if kind == "socks refuses":  # the target's name leads to a port where nothing listens
        proxy = microsocks()
        return f"socks5h://127.0.0.1:{proxy.port}", Conditions(names=names, opened=proxy)
    if kind == "socks closes":
        proxy = ScriptedListener(close_after_reading=True)
        return f"socks5://127.0.0.1:{proxy.port}", Conditions(opened=proxy)
    if kind == "proxy certificate":  # a name under .localhost: loopback, and not in the certificate
        proxy = tls_proxy(sb)
        return f"https://proxy.localhost:{proxy.port}", Conditions(opened=proxy)
    if kind == "proxy scheme":
        return f"{m['scheme']}://127.0.0.1:1080", Conditions()
    return None


def proxy_answering(status):
    """A proxy that refuses every tunnel with `status` and its standard reason,
    which the program passes on."""
    status = http.HTTPStatus(int(status))
    return ScriptedListener(f"HTTP/1.1 {status.value} {status.phrase}\r\nContent-Length: 0\r\n\r\n".encode())


def make(kind, m, sb, ws_ids):
    """(workspace ID, port, environment, conditions) that make the failure on
    the tunnel."""
    plain_api = f"http://127.0.0.1:{sb.ports['plain_api']}"
    if kind == "name":
        return ws_ids[m["host"]], DEFAULT_PORT, {}, Conditions()
    if kind == "offline name":
        return ws_ids[m["host"]], DEFAULT_PORT, {}, Conditions(offline=True)
    if kind in ("refused", "unreachable"):
        return ws_ids[m["ip"]], int(m["port"]), {}, Conditions()
    if kind == "no route":
        return ws_ids[m["ip"]], int(m["port"]), {}, Conditions(rejected=m["ip"])
    if kind == "handshake timeout":
        silent = ScriptedListener()
        return ws_ids["127.0.0.1"], silent.port, {}, Conditions(opened=silent)
    if kind == "untrusted":  # the API in plain HTTP: only the workspace's TLS is distrusted
        return ws_ids["127.0.0.1"], None, {"SSL_CERT_FILE": sb.other_ca_file,
                                           "TOVANE_REMOTE_ENDPOINT": plain_api}, Conditions()
    if kind == "proxy refuses":
        proxy = proxy_answering(m["status"])
        return (ws_ids[PROXIED_HOST], DEFAULT_PORT, {"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"},
                Conditions(opened=proxy))
    if kind == "proxy down":
        return ws_ids[PROXIED_HOST], DEFAULT_PORT, {"HTTPS_PROXY": f"http://127.0.0.1:{m['port']}"}, Conditions()
    if found := proxy_conditions(kind, m, sb, names={PROXIED_HOST: "127.0.0.1"}):
        proxy, conditions = found
        return ws_ids[PROXIED_HOST], DEFAULT_PORT, {"HTTPS_PROXY": proxy}, conditions
    raise AssertionError(kind)


def make_for_api(kind, m, sb):
    """(API base URL, environment, conditions) that make the failure on the
    first API call."""
    if kind == "name":
        return f"https://{m['host']}", {}, Conditions()
    if kind == "offline name":
        return f"https://{m['host']}", {}, Conditions(offline=True)
    if kind in ("refused", "unreachable", "no route"):
        rejected = m["ip"] if kind == "no route" else None
        if int(m["port"]) == DEFAULT_PORT:  # the service's name, resolving to that address
            return f"https://{API_HOST}", {}, Conditions(names={API_HOST: m["ip"]}, rejected=rejected)
        return f"https://{m['ip']}:{m['port']}", {}, Conditions(rejected=rejected)
    if kind == "handshake timeout":
        silent = ScriptedListener()
        return f"https://127.0.0.1:{silent.port}", {}, Conditions(opened=silent)
    if kind == "untrusted":
        return f"https://127.0.0.1:{sb.ports['api']}", {"SSL_CERT_FILE": sb.other_ca_file}, Conditions()
    if kind == "proxy refuses":
        proxy = proxy_answering(m["status"])
        return f"https://{API_HOST}", {"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}, Conditions(opened=proxy)
    if kind == "proxy down":
        return f"https://{API_HOST}", {"HTTPS_PROXY": f"http://127.0.0.1:{m['port']}"}, Conditions()
    if found := proxy_conditions(kind, m, sb, names={API_HOST: "127.0.0.1"}):
        proxy, conditions = found
        return f"https://{API_HOST}", {"HTTPS_PROXY": proxy}, conditions
    raise AssertionError(kind)


def api_failure(kind, m, seen, sb, resolver):
    """What is wrong with the program's report of the failure on the first
    API call, or None."""
    endpoint, env, conditions = make_for_api(kind, m, sb)
    want = f'{API_PREFIX}{endpoint}{VERIFY_PATH}": {m.string}\n'
    sb.reset()
    with conditions(resolver):
        status, out, err = sb.run_binary("ws-1", env=sb.env(TOVANE_REMOTE_ENDPOINT=endpoint, **env), timeout=60)
    calls = harness.endpoints(sb.log())
    if seen.startswith(f"{API_PREFIX}{endpoint}{VERIFY_PATH}\"") and seen + "\n" != want:
        # Made exactly as the table shows it: the whole line.
        return f"the table's row {seen!r} is not what its failure gives, {want!r}"
    if (status, out, err, calls) != (1, b"", want, []):
        return f"{kind} (API): status {status}, calls {calls}, report {err!r}; want {want!r}"
    print(f"      {kind} (API): {err.strip()}")
    return None


def network_failure(seen, kind, m, sb, ws_ids, resolver):
    """What is wrong with the program's reports of a network row's failure,
    on the tunnel and on the first API call: a list."""
    failures = []
    ws_id, port, env, conditions = make(kind, m, sb, ws_ids)
    port = sb.ports["ws"] if port is None else port
    host = next(uri for uri, i in ws_ids.items() if i == ws_id)
    url = f"wss://{host}:{port}/ssh"
    want = (f"{TUNNEL_PREFIX}{url}: failed to WebSocket dial: failed to send handshake request: "
            f'Get "{url}": {m.string}\n')
    if seen.startswith(TUNNEL_PREFIX) and seen + "\n" != want:  # the tunnel's own row: the whole line
        failures.append(f"the table's tunnel row {seen!r} is not what its failure gives, {want!r}")
    sb.reset()
    with conditions(resolver):
        status, out, err = sb.run_binary(ws_id, port=port, env=sb.env(**env), timeout=60)
    calls = harness.endpoints(sb.log())
    if (status, out, err, calls) != (1, b"", want, ["verify", "get", "exchange"]):
        failures.append(f"{kind}: status {status}, calls {calls}, report {err!r}; want {want!r}")
    else:
        print(f"      {kind}: {err.strip()}")
    if problem := api_failure(kind, m, seen, sb, resolver):
        failures.append(problem)
    return failures


# ---------------------------------------------------------------- whole lines

class Run:
    """One run of the program against the stand-in: the host argument, more
    arguments after it, environment changes, a stand-in patch, the service's
    addresses as the row shows them (mapped to the stand-in's), and where to
    interrupt it ("verify": while the first API call waits; "session": once
    the workspace's SSH banner came through)."""

    def __init__(self, host="ws-1", more=(), env=None, patch=None, shown=None, interrupt=None, timeout=60):
        self.host, self.more, self.env, self.patch = host, list(more), env or {}, patch
        self.shown, self.interrupt, self.timeout = shown or {}, interrupt, timeout


def _verify_hangs():
    return {"overrides": {"verify": [{"hang": True}]}}


BASE = r"(?P<base>https://[^/\"]+)"
VERIFY = re.escape(VERIFY_PATH)
# A row's whole line, and the run that makes it (the stand-in's endpoint is
# `sb.endpoint`; the workspace ws-1 is reached at 127.0.0.1).
LINES = [
    ("no API key", r"Error: TOVANE_API_KEY environment variable is not set",
     lambda m, sb: Run(env={"TOVANE_API_KEY": None})),
    ("arguments", r"Error: accepts 1 arg\(s\), received (?P<n>\d+)",
     lambda m, sb: Run(more=["22"] * (int(m["n"]) - 1))),
    ("no scheme", r'Error: ssh-proxy: parse "(?P<ep>[^"]*)' + VERIFY + r'": first path segment in URL cannot contain colon',
     lambda m, sb: Run(env={"TOVANE_REMOTE_ENDPOINT": m["ep"]})),
    ("no scheme, a name", r'Error: ssh-proxy: Post "(?P<ep>[^"]*)' + VERIFY + r'": unsupported protocol scheme "[^"]*"',
     lambda m, sb: Run(env={"TOVANE_REMOTE_ENDPOINT": m["ep"]})),
    ("plain HTTP to HTTPS", r'Error: ssh-proxy: Post "(?P<base>http://[^/"]+)' + VERIFY + r'": EOF',
     lambda m, sb: Run(env={"TOVANE_REMOTE_ENDPOINT": f"http://127.0.0.1:{sb.ports['api']}"},
                       shown={m["base"]: f"http://127.0.0.1:{sb.ports['api']}"})),
    ("wrong key", r"Error: ssh-proxy: Invalid credentials \(API key or SSO token\)\. Run `tovane` and sign in "
     r"again: " + BASE + VERIFY,
     lambda m, sb: Run(env={"TOVANE_API_KEY": "wrong-key"}, shown={m["base"]: sb.endpoint})),
    ("forbidden", r"Error: ssh-proxy: Forbidden: your credentials do not have permission to use remote "
     r"workspaces\. " + BASE + VERIFY,
     lambda m, sb: Run(patch={"overrides": {"verify": [{"status": 403}]}}, shown={m["base"]: sb.endpoint})),
    ("organization", r"Error: ssh-proxy: The server resolved organization (?P<found>\S+), but you signed in to "
     r"(?P<chosen>\S+)\. Run `tovane`, sign in again, and pick the organization\.",
     lambda m, sb: Run(env={"TOVANE_ORGANIZATION_ID": m["chosen"]}, patch={"organization": m["found"]})),
    ("trailing slash", r"Error: ssh-proxy: Workspace not found or endpoint not available\. " + BASE + "/" + VERIFY,
     lambda m, sb: Run(env={"TOVANE_REMOTE_ENDPOINT": sb.endpoint + "/"}, shown={m["base"]: sb.endpoint})),
    ("no such ID", r"Error: ssh-proxy: Workspace not found or endpoint not available\. " + BASE
     + r"/orvanta/v1beta/organizations/(?P<org>[^/]+)/workspaces/(?P<id>[^/.]+)",
     lambda m, sb: Run(host=m["id"], patch={"organization": m["org"]}, shown={m["base"]: sb.endpoint})),
    ("no such host name", r"Error: ssh-proxy: No workspace found with URI '(?P<uri>[^']+)'\.",
     lambda m, sb: Run(host=m["uri"])),
    # A 401 for real: the sandbox refuses the token the exchange handed out.
    ("upgrade refused", r"Error: ssh-proxy: websocket dial (?P<url>wss://[^/]+/ssh): failed to WebSocket dial: "
     r"expected handshake response status code 101 but got (?P<status>\d{3})",
     lambda m, sb: Run(
         patch={"overrides": {"exchange": [{"status": 200, "body": f'{{"token":"{STALE_TOKEN}"}}'}]}}
         if m["status"] == "401" else {"overrides": {"ssh": [{"status": int(m["status"])}]}},
         shown={m["url"]: f"wss://127.0.0.1:{sb.ports['ws']}/ssh"})),
    ("API deadline", r'Error: ssh-proxy: Post "' + BASE + VERIFY + r'": context deadline exceeded',
     lambda m, sb: Run(patch=_verify_hangs(), shown={m["base"]: sb.endpoint}, timeout=DEADLINE_WAIT)),
    ("interrupted setup", r'Error: ssh-proxy: Post "' + BASE + VERIFY + r'": context canceled',
     lambda m, sb: Run(patch=_verify_hangs(), shown={m["base"]: sb.endpoint}, interrupt="verify")),
    ("interrupted session", r"Error: ssh-proxy: failed to get reader: context canceled",
     lambda m, sb: Run(interrupt="session")),
]
LINES = [(name, re.compile(pattern), maker) for name, pattern, maker in LINES]


def line_case(seen):
    """(name, match, maker) of the case that makes a row's whole line, or None."""
    return next(((n, p.fullmatch(seen), mk) for n, p, mk in LINES if p.fullmatch(seen)), None)


def interrupted(sb, run):
    """(status, stdout, stderr) of a run interrupted where `run` says."""
    proc = subprocess.Popen([*sb.binary_argv(run.host), *run.more], env=sb.env(**run.env),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if run.interrupt == "verify":
            harness.wait_until(lambda: proc.poll() is not None or harness.endpoints(sb.log()) == ["verify"],
                               30, what="the verify call")
            out = b""
        else:  # the session is up once sshd's banner has come through the tunnel
            out = b""
            while b"SSH-2.0-" not in out:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        proc.send_signal(signal.SIGINT)
        # Standard input stays open until the end: its end would be a cause of its own.
        proc.wait(timeout=INTERRUPT_WAIT)
        err = proc.stderr.read()
        if run.interrupt == "verify":
            out = proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
    # What came before a session's interrupt is the session's, not a report.
    return proc.returncode, b"" if run.interrupt == "session" else out, err.decode(errors="replace")


def line_failure(seen, name, m, make_run, sb, resolver):
    """What is wrong with the program's line for a row made whole, or None."""
    run = make_run(m, sb)
    want = seen
    for shown, actual in run.shown.items():
        want = want.replace(shown, actual)
    sb.reset()
    if run.patch:
        sb.configure(run.patch)
    resolver.set()
    if run.interrupt:
        status, out, err = interrupted(sb, run)
    else:
        p = subprocess.run([*sb.binary_argv(run.host), *run.more], env=sb.env(**run.env), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=run.timeout)
        status, out, err = p.returncode, p.stdout, p.stderr.decode(errors="replace")
    if (status, out, err) != (1, b"", want + "\n"):
        return f"{name}: status {status}, output {out[:80]!r}, report {err!r}; want {want!r}"
    print(f"      {name}: {err.strip()}")
    return None


def test_every_row_of_the_table():
    need_binary()
    rows = table_rows()
    assert len(rows) >= 25, f"only {len(rows)} rows in the table: {rows}"
    unknown = [seen for seen in rows if not network_cause(seen) and not line_case(seen)]
    assert not unknown, f"rows whose line this test cannot make: {unknown}"
    network = [(seen, *network_cause(seen)) for seen in rows if network_cause(seen)]
    assert len(network) >= 12, f"only {len(network)} network rows in the table: {network}"
    hosts = {"127.0.0.1", PROXIED_HOST}
    for _, _, m in network:
        hosts.update(v for k, v in m.groupdict().items() if k in ("host", "ip"))
    workspaces = [{"id": f"ws-n{i}", "uri": h} for i, h in enumerate(sorted(hosts))]
    ws_ids = {w["uri"]: w["id"] for w in workspaces}
    workspaces.append({"id": "ws-1", "uri": "127.0.0.1"})  # the whole lines' workspace
    resolver = Resolver(os.environ[INSIDE])
    failures = []
    with harness.Sandbox(workspaces=workspaces, page_size=100, label="tovane-e2e-trouble") as sb:
        for seen in rows:
            if found := network_cause(seen):
                failures += network_failure(seen, *found, sb, ws_ids, resolver)
            elif problem := line_failure(seen, *line_case(seen), sb, resolver):
                failures.append(problem)
    assert not failures, "\n  " + "\n  ".join(failures)


def enter_namespace(etc):
    """Inside the new namespaces: loopback up; names resolved through files
    of ours in `etc`, bound over the system's (bind mounts that only this
    mount namespace sees)."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH14x", b"lo", 0))[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    for name in ("hosts", "nsswitch.conf", "resolv.conf"):
        open(os.path.join(etc, name), "w").close()
        subprocess.run(["mount", "--bind", os.path.join(etc, name), f"/etc/{name}"], check=True)
    Resolver(etc).set()


TESTS = [("every_row_of_the_table", test_every_row_of_the_table)]

if __name__ == "__main__":
    if not os.environ.get(INSIDE):
        with tempfile.TemporaryDirectory(prefix="tovane-e2e-trouble-etc-") as etc:
            p = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                                sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                               env=dict(os.environ, **{INSIDE: etc}))
        sys.exit(p.returncode)
    enter_namespace(os.environ[INSIDE])
    sys.exit(harness.run_tests(TESTS))
