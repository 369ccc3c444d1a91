#!/usr/bin/python3
"""Real ssh sessions through every kind of proxy the environment may name,
each a real server this test starts: http:// (tinyproxy), socks5:// and
socks5h:// (microsocks, and OpenSSH's own dynamic forwarding, `ssh -D`, to
the test's sshd), socks5:// with a user name and password (microsocks -u/-P),
and https:// (stunnel in front of tinyproxy, with the stand-in's
certificate). Then the failures on the way to a proxy, each one line.

It runs in network and mount namespaces of its own (it starts itself again
under unshare): only a loopback interface, so nothing leaves the namespace.
The service and the workspace have names there, api.proxied.test and
ws.proxied.test, which the hosts file gives to 127.0.0.1 and the stand-in's
certificate carries. Those names are not loopback, so the proxy rule sends
them to the proxy; and ssh, with the program it starts, runs in a mount
namespace of its own whose hosts file does not know them: a program that
went direct would fail its lookups, so every session that works went
through the proxy. Besides, tinyproxy and microsocks make their connections
to targets from 127.0.0.2, and the stand-in logs that address for every
request and the session."""

import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import need_binary  # noqa: E402

INSIDE = "TOVANE_PROXIES_NAMESPACE"  # inside: the folder of its hosts files
API_NAME = "api.proxied.test"
WS_NAME = "ws.proxied.test"
WORKSPACE = "ws-p"
PROXY_SIDE = "127.0.0.2"  # where tinyproxy's and microsocks' connections come from
USER = "alice"
PASSWORD = "s3cret:p@ss"
PASSWORD_IN_URL = "s3cret%3Ap%40ss"
TINYPROXY = "/usr/bin/tinyproxy"
MICROSOCKS = "/usr/bin/microsocks"
STUNNEL = "/usr/bin/stunnel4"
DEADLINE_WAIT = 60  # seconds for a run that waits for the 30-second limit of an API call


def hosts_file(name):
    return os.path.join(os.environ[INSIDE], name)


def unknowing(argv):
    """`argv` run where the hosts file knows localhost alone."""
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file("hosts-unknowing"), *argv]


class Server(harness.Started):
    """A program of the test's on a loopback port, its files in a folder of
    its own; ended, and the folder removed, on exit."""

    def __init__(self, name, host="127.0.0.1"):
        self.name, self.host = name, host
        self.dir = self.proc = None

    def argv(self):
        raise NotImplementedError

    def start(self):
        self.dir = tempfile.mkdtemp(prefix=f"tovane-e2e-{self.name}-")
        self.port = harness.free_port()
        out = open(os.path.join(self.dir, "output"), "wb")
        self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended: {self.output()}")
            try:
                with socket.create_connection((self.host, self.port), timeout=1):
                    return True
            except OSError:
                return False
        harness.wait_until(listening, 10, what=f"{self.name} to listen")

    def stop(self):
        if self.proc is not None:
            harness.kill_tree(self.proc)
            self.proc = None
        if self.dir is not None:
            subprocess.run(["rm", "-rf", self.dir], check=False)
            self.dir = None

    def output(self):
        with open(os.path.join(self.dir, "output"), errors="replace") as f:
            return f.read()


class Tinyproxy(Server):
    def __init__(self):
        super().__init__("tinyproxy")

    def argv(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                    f"LogLevel Connect\nLogFile \"{self.dir}/tinyproxy.log\"\nBind {PROXY_SIDE}\n")
        return [TINYPROXY, "-d", "-c", conf]


class Microsocks(Server):
    def __init__(self, login=False):
        super().__init__("microsocks")
        self.login = login

    def argv(self):
        login = ["-u", USER, "-P", PASSWORD] if self.login else []
        return [MICROSOCKS, "-i", "127.0.0.1", "-p", str(self.port), "-b", PROXY_SIDE, *login]


class Stunnel(Server):
    """TLS with the stand-in's certificate (localhost, 127.0.0.1) before `backend`."""

    def __init__(self, sb, backend):
        super().__init__("stunnel")
        self.sb, self.backend = sb, backend

    def argv(self):
        conf = os.path.join(self.dir, "stunnel.conf")
        state = self.sb.path("standin")
        with open(conf, "w") as f:
            f.write(f"foreground = yes\npid =\ndebug = info\noutput = {self.dir}/stunnel.log\n[proxy]\n"
                    f"accept = 127.0.0.1:{self.port}\nconnect = 127.0.0.1:{self.backend.port}\n"
                    f"cert = {state}/server.pem\nkey = {state}/server-key.pem\n")
        return [STUNNEL, conf]


class DynamicForward(Server):
    """`ssh -D`: OpenSSH's own SOCKS proxy, through the test's sshd, which
    makes the connections to targets."""

    def __init__(self, sb):
        super().__init__("ssh-dynamic")
        self.sb = sb

    def argv(self):
        conf = os.path.join(self.dir, "ssh_config")
        with open(conf, "w") as f:
            f.write("\n".join([
                "Host forwarder", "    HostName 127.0.0.1", f"    Port {self.sb.sshd_port}",
                f"    User {self.sb.user}", f"    IdentityFile {self.sb.path('user_key')}",
                "    IdentitiesOnly yes", "    IdentityAgent none",
                f"    UserKnownHostsFile {self.sb.path('known_hosts_pinned')}",
                "    GlobalKnownHostsFile /dev/null", "    StrictHostKeyChecking yes", "    BatchMode yes",
                "    ExitOnForwardFailure yes", "    LogLevel ERROR", ""]))
        return ["ssh", "-F", conf, "-N", "-D", f"127.0.0.1:{self.port}", "forwarder"]


def run_ssh(sb, env):
    """A real ssh session that runs `echo` in the workspace: (status, output, errors)."""
    p = subprocess.run(unknowing(sb.ssh_argv(WORKSPACE, "echo", "through the proxy")), env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def run_binary(sb, env, timeout=60):
    p = subprocess.run(unknowing(sb.binary_argv(WORKSPACE)), env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def environment(sb, proxy):
    return sb.env(TOVANE_REMOTE_ENDPOINT=f"https://{API_NAME}:{sb.ports['api']}", HTTPS_PROXY=proxy)


def test_sessions_through_every_kind_of_proxy():
    need_binary()
    for path in (TINYPROXY, MICROSOCKS, STUNNEL):
        if not os.access(path, os.X_OK):
            raise harness.Skip(f"{path} is not installed")
    with harness.Sandbox(workspaces=[{"id": WORKSPACE, "uri": WS_NAME}], server_names=[API_NAME, WS_NAME],
                         label="tovane-e2e-proxies") as sb, \
            Tinyproxy() as tinyproxy, Microsocks() as socks, Microsocks(login=True) as socks_login, \
            Stunnel(sb, tinyproxy) as tls_front, DynamicForward(sb) as dynamic:
        # Without a proxy the program cannot reach the names at all.
        status, out, err = run_binary(sb, environment(sb, None))
        assert (status, out) == (1, b"") and err.endswith(f"lookup {API_NAME}: no such host\n"), err
        cases = [
            ("http://", f"http://127.0.0.1:{tinyproxy.port}", PROXY_SIDE),
            ("socks5://", f"socks5://127.0.0.1:{socks.port}", PROXY_SIDE),
            ("socks5h://", f"socks5h://127.0.0.1:{socks.port}", PROXY_SIDE),
            ("socks5://user:password@", f"socks5://{USER}:{PASSWORD_IN_URL}@127.0.0.1:{socks_login.port}",
             PROXY_SIDE),
            ("https://", f"https://localhost:{tls_front.port}", PROXY_SIDE),
            # sshd connects from 127.0.0.1: the unknown names are the proof.
            ("ssh -D, socks5h://", f"socks5h://127.0.0.1:{dynamic.port}", "127.0.0.1"),
            ("ssh -D, socks5://", f"socks5://127.0.0.1:{dynamic.port}", "127.0.0.1"),
        ]
        failures = []
        for name, proxy, side in cases:
            sb.reset()
            status, out, err = run_ssh(sb, environment(sb, proxy))
            log = sb.wait_ws_ended()
            peers = sorted({e["peer"] for e in log["rest"] + log["ws"]})
            calls = harness.endpoints(log)
            if (status, out, err, calls, len(log["ws"]), peers) != (
                    0, b"through the proxy\n", "", ["verify", "get", "exchange"], 1, [side]):
                failures.append(f"{name}: status {status}, output {out!r}, errors {err!r}, calls {calls}, "
                                f"sessions {len(log['ws'])}, seen from {peers}")
            else:
                print(f"      {name}: a session, the stand-in saw {side}")
        assert not failures, "\n  " + "\n  ".join(failures)


def test_failures_on_the_way_to_the_proxy():
    need_binary()
    if not os.access(MICROSOCKS, os.X_OK) or not os.access(STUNNEL, os.X_OK):
        raise harness.Skip("microsocks or stunnel4 is not installed")
    with harness.Sandbox(workspaces=[{"id": WORKSPACE, "uri": WS_NAME}], server_names=[API_NAME, WS_NAME],
                         label="tovane-e2e-proxies") as sb, \
            Microsocks() as socks, Microsocks(login=True) as socks_login, Tinyproxy() as tinyproxy, \
            Stunnel(sb, tinyproxy) as tls_front:
        closing, silent = harness.ScriptedListener(close_after_reading=True), harness.ScriptedListener()
        try:
            api = f"https://{API_NAME}:{sb.ports['api']}"
            dead = harness.free_port()
            cases = [
                ("SOCKS5 password refused",
                 f"socks5://{USER}:wrong{PASSWORD_IN_URL}@127.0.0.1:{socks_login.port}", api,
                 f'proxyconnect tcp: SOCKS5 proxy refused the user name and password of user "{USER}"'),
                ("SOCKS5 credentials missing", f"socks5://127.0.0.1:{socks_login.port}", api,
                 "proxyconnect tcp: SOCKS5 proxy requires a user name and password"),
                ("the target refused by the proxy", f"socks5h://127.0.0.1:{socks.port}",
                 f"https://{API_NAME}:{dead}",
                 "proxyconnect tcp: proxy refused the tunnel: SOCKS5 reply 5 (connection refused)"),
                ("a proxy that closes mid-greeting", f"socks5://{USER}:{PASSWORD_IN_URL}@127.0.0.1:{closing.port}",
                 api, "proxyconnect tcp: SOCKS5 greeting: EOF"),
                ("a TLS proxy with a certificate for another name",
                 f"https://{USER}:{PASSWORD_IN_URL}@proxy.localhost:{tls_front.port}", api,
                 "proxyconnect tcp: tls: failed to verify certificate: hostname mismatch"),
                ("a scheme no dial speaks", f"socks4://{USER}:{PASSWORD_IN_URL}@127.0.0.1:{socks.port}", api,
                 'proxyconnect tcp: unsupported proxy scheme "socks4"'),
                # The API call's own 30-second limit.
                ("a proxy that never answers", f"socks5://{USER}:{PASSWORD_IN_URL}@127.0.0.1:{silent.port}", api,
                 "context deadline exceeded"),
            ]
            failures = []
            for name, proxy, endpoint, cause in cases:
                sb.reset()
                env = environment(sb, proxy)
                env["TOVANE_REMOTE_ENDPOINT"] = endpoint
                status, out, err = run_binary(sb, env, timeout=DEADLINE_WAIT)
                want = f'Error: ssh-proxy: Post "{endpoint}{harness.VERIFY_PATH}": {cause}\n'
                leaked = [s for s in (PASSWORD, PASSWORD_IN_URL) if s in err]
                calls = harness.endpoints(sb.log())
                if (status, out, err, calls, leaked) != (1, b"", want, [], []):
                    failures.append(f"{name}: status {status}, calls {calls}, report {err!r}; want {want!r}")
                else:
                    print(f"      {name}: {err.strip()}")
            assert not failures, "\n  " + "\n  ".join(failures)
        finally:
            closing.close()
            silent.close()


def enter_namespace(etc):
    """Inside the new namespaces: loopback up; the hosts file that names
    the service and the workspace bound over the system's, and beside it
    the one that does not, for ssh and the program."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH14x", b"lo", 0))[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    local = "127.0.0.1 localhost\n::1 localhost\n"
    files = {"hosts": local + f"127.0.0.1 {API_NAME} {WS_NAME}\n", "hosts-unknowing": local,
             "nsswitch.conf": "hosts: files\n"}
    for name, text in files.items():
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
    for name in ("hosts", "nsswitch.conf"):
        subprocess.run(["mount", "--bind", os.path.join(etc, name), f"/etc/{name}"], check=True)


TESTS = [
    ("sessions_through_every_kind_of_proxy", test_sessions_through_every_kind_of_proxy),
    ("failures_on_the_way_to_the_proxy", test_failures_on_the_way_to_the_proxy),
]

if __name__ == "__main__":
    if not os.environ.get(INSIDE):
        with tempfile.TemporaryDirectory(prefix="tovane-e2e-proxies-etc-") as etc:
            p = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                                sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                               env=dict(os.environ, **{INSIDE: etc}))
        sys.exit(p.returncode)
    enter_namespace(os.environ[INSIDE])
    sys.exit(harness.run_tests(TESTS))
