#!/usr/bin/python3
"""Faults a user meets, each with the exit status and the one report line of
tovane-ssh-proxy: refused or mismatched credentials, unknown workspaces, a
service that is gone or untrusted, a sandbox that closes or drops the
session, interrupts at every stage, and ssh killed under a live session.

The binary is run directly with pipes (ssh would hide the details of its
standard error), and through ssh where what ssh reports matters too. Every
wait is bounded; no case waits for a 30-second deadline to expire."""

import contextlib
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import EXCHANGE_PATH, VERIFY_PATH, need_binary  # noqa: E402

ONE_LINE = re.compile(r"\A[^\n]*\n\Z")


class Cases:
    """Runs every row of a table and reports all the rows that failed."""

    def __init__(self):
        self.failures = []

    def run(self, name, fn, *args):
        try:
            fn(*args)
        except AssertionError as e:
            self.failures.append(f"{name}: {e}")

    def check(self):
        assert not self.failures, "\n  " + "\n  ".join(self.failures)


def _check_report(err, expected, where):
    """`expected` is the exact text, or a compiled pattern for texts whose
    tail comes from the TLS or socket layer."""
    assert ONE_LINE.match(err), (where, err)
    if isinstance(expected, str):
        assert err == expected, (where, err, expected)
    else:
        assert expected.fullmatch(err), (where, err, expected.pattern)


@contextlib.contextmanager
def _spawned(sb, host, **kw):
    """The binary run directly with pipes; killed and closed on the way out."""
    proc = sb.spawn_binary(host, **kw)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            with contextlib.suppress(OSError):
                if f:
                    f.close()


def _read_until(proc, needle, timeout=30):
    data = b""
    deadline = time.monotonic() + timeout
    while needle not in data:
        left = deadline - time.monotonic()
        assert left > 0, f"no {needle!r} on standard output within {timeout} s: {data[-200:]!r}"
        ready, _, _ = select.select([proc.stdout], [], [], min(left, 1))
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                err = ""
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(timeout=2)
                    err = proc.stderr.read().decode(errors="replace")
                raise AssertionError(f"standard output ended before {needle!r} (status {proc.returncode}): "
                                     f"{data[-200:]!r} {err}")
            data += chunk
    return data


def _finish(proc, timeout):
    """Waits at most `timeout` seconds; returns (status, stderr, seconds)."""
    started = time.monotonic()
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"still running {timeout} s later")
    finally:
        for f in (proc.stdin, proc.stdout):
            if f:
                try:
                    f.close()
                except BrokenPipeError:
                    pass
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    return status, err, time.monotonic() - started


# ------------------------------------------------------------ before the tunnel

def test_failures_before_the_tunnel(sb):
    need_binary()
    ep = sb.endpoint
    closed = harness.free_port()  # nothing listens there
    ws = sb.ports["ws"]
    org_path = "/orvanta/v1beta/organizations/org-1/workspaces"
    # (name, host, environment changes, stand-in patch, port, expected report,
    #  REST calls the stand-in must have seen)
    cases = [
        ("no API key", "ws-1", {"TOVANE_API_KEY": None}, None, None,
         "Error: TOVANE_API_KEY environment variable is not set\n", []),
        ("wrong API key", "ws-1", {"TOVANE_API_KEY": "wrong-key"}, None, None,
         f"Error: ssh-proxy: Invalid credentials (API key or SSO token). Run `tovane` and sign in again: "
         f"{ep}{VERIFY_PATH}\n", ["verify"]),
        ("organization mismatch", "ws-1", {"TOVANE_ORGANIZATION_ID": "other"}, None, None,
         "Error: ssh-proxy: The server resolved organization org-1, but you signed in to other. "
         "Run `tovane`, sign in again, and pick the organization.\n", ["verify"]),
        ("unknown workspace ID", "ws-nope", {}, None, None,
         f"Error: ssh-proxy: Workspace not found or endpoint not available. {ep}{org_path}/ws-nope\n",
         ["verify", "get"]),
        ("unknown workspace host name", "nope.sandbox.invalid", {}, None, None,
         "Error: ssh-proxy: No workspace found with URI 'nope.sandbox.invalid'.\n",
         ["verify", "list", "list"]),
        ("host name differing in case", "NOPE.Sandbox.invalid", {}, {"workspaces": [
            {"id": "ws-1", "uri": "nope.sandbox.invalid"}]}, None,
         "Error: ssh-proxy: No workspace found with URI 'NOPE.Sandbox.invalid'.\n", ["verify", "list"]),
        ("service error on exchange", "ws-1", {}, {"overrides": {"exchange": [{"status": 500, "body": "oops"}]}},
         None, f"Error: ssh-proxy: HTTP 500 from {ep}{EXCHANGE_PATH}: oops\n", ["verify", "get", "exchange"]),
        ("service gone (connection refused)", "ws-1", {"TOVANE_REMOTE_ENDPOINT": f"https://127.0.0.1:{closed}"},
         None, None,
         re.compile(re.escape(f'Error: ssh-proxy: Post "https://127.0.0.1:{closed}{VERIFY_PATH}": ')
                    + r"(?i:.*(refused|connect).*)\n"), []),
        ("service certificate not trusted", "ws-1", {"SSL_CERT_FILE": sb.other_ca_file}, None, None,
         re.compile(re.escape(f'Error: ssh-proxy: Post "{ep}{VERIFY_PATH}": ') + r"(?i:.*(certificate|verif).*)\n"),
         []),
        # REST in plain HTTP, so that only the sandbox's TLS is distrusted.
        ("sandbox certificate not trusted", "ws-1",
         {"SSL_CERT_FILE": sb.other_ca_file, "TOVANE_REMOTE_ENDPOINT": f"http://127.0.0.1:{sb.ports['plain_api']}"},
         None, None,
         re.compile(re.escape(f"Error: ssh-proxy: websocket dial wss://127.0.0.1:{ws}/ssh: failed to WebSocket dial: "
                              "failed to send handshake request: ") + r"(?i:.*(certificate|verif).*)\n"),
         ["verify", "get", "exchange"]),
        ("sandbox port closed", "ws-1", {}, None, closed,
         re.compile(re.escape(f"Error: ssh-proxy: websocket dial wss://127.0.0.1:{closed}/ssh: failed to WebSocket "
                              "dial: failed to send handshake request: ") + r"(?i:.*(refused|connect).*)\n"),
         ["verify", "get", "exchange"]),
        ("sandbox refuses the handshake", "ws-1", {}, {"overrides": {"ssh": [{"status": 403, "body": "no"}]}}, None,
         f"Error: ssh-proxy: websocket dial wss://127.0.0.1:{ws}/ssh: failed to WebSocket dial: "
         "expected handshake response status code 101 but got 403\n", ["verify", "get", "exchange"]),
    ]
    def one(name, host, env, patch, port, expected, calls):
        sb.reset()
        if patch:
            sb.configure(patch)
        status, out, err = sb.run_binary(host, port=port, env=sb.env(**env), input=b"SSH-2.0-never-sent\r\n")
        assert status == 1, (status, err)
        assert out == b"", out
        _check_report(err, expected, name)
        log = sb.log()
        assert harness.endpoints(log) == calls, harness.endpoints(log)
        # Only the handshake case reaches the sandbox, and no data goes there.
        for e in log["ws"]:
            assert e["bytes_received"] == 0, e

    table = Cases()
    for case in cases:
        table.run(case[0], one, *case)
    table.check()


def test_wrong_key_through_ssh(sb):
    """What a user sees from ssh: our report line, then ssh's own."""
    need_binary()
    p = sb.ssh("ws-1", "true", env=sb.env(TOVANE_API_KEY="wrong-key"))
    err = p.stderr.decode()
    assert p.returncode == 255, (p.returncode, err)
    line = (f"Error: ssh-proxy: Invalid credentials (API key or SSO token). Run `tovane` and sign in again: "
            f"{sb.endpoint}{VERIFY_PATH}\n")
    assert err.startswith(line), err
    assert harness.endpoints(sb.log()) == ["verify"]


# ------------------------------------------------------------ during the session

def test_sandbox_ends_the_session(sb):
    """The sandbox's close frame: 1000 and 1001 are a normal end, others a
    failure; our side answers with the same status."""
    need_binary()
    cases = [
        (1011, "sandbox stopped", 1, re.compile(
            r'Error: ssh-proxy: failed to get reader: received close frame: status = \S+ and reason = '
            r'"sandbox stopped"\n')),
        (4000, "", 1, re.compile(
            r'Error: ssh-proxy: failed to get reader: received close frame: status = \S+ and reason = ""\n')),
        (1000, "bye", 0, ""),
        (1001, "", 0, ""),
    ]
    def one(code, reason, want_status, expected):
        sb.reset()
        sb.configure({"ws": {"scenario": "close", "after_messages": 1, "code": code, "reason": reason}})
        with _spawned(sb, "ws-1") as proc:
            proc.stdin.write(b"hello sandbox")
            proc.stdin.flush()
            _read_until(proc, b"hello sandbox", timeout=30)  # echoed: the session was up
            status, err, _ = _finish(proc, timeout=15)  # standard input is still open
        assert status == want_status, (code, status, err)
        if want_status:
            _check_report(err, expected, code)
        else:
            assert err == "", (code, err)
        (ws,) = sb.wait_ws_ended(1)["ws"]
        assert ws["closed_by"] == "server" and ws["server_close"]["code"] == code, (code, ws)
        # Our side answered with the same status and reason.
        assert ws["close_code"] == code and ws["close_reason"] == reason, (code, ws)

    table = Cases()
    for case in cases:
        table.run(f"close {case[0]}", one, *case)
    table.check()


def test_connection_dropped_mid_session(sb):
    """The sandbox's connection is lost without a close frame, between
    messages or inside one: a failure, reported at once."""
    need_binary()
    cases = [
        ({"mode": "between", "how": "abort"}, r"failed to get reader: failed to read frame header: .+"),
        ({"mode": "between", "how": "close"}, r"failed to get reader: failed to read frame header: .+"),
        ({"mode": "short_payload", "how": "abort"}, r"failed to (get reader|read): failed to read frame payload: .+"),
        ({"mode": "no_fin", "how": "close"}, r"failed to (get reader|read): failed to read frame header: .+"),
    ]
    def one(params, tail):
        sb.reset()
        sb.configure({"ws": dict(scenario="drop_mid_message", after_messages=1, delay=0.05, **params)})
        with _spawned(sb, "ws-1") as proc:
            proc.stdin.write(b"ping")
            proc.stdin.flush()
            _read_until(proc, b"ping", timeout=30)
            status, err, _ = _finish(proc, timeout=15)
        assert status == 1, (params, status, err)
        _check_report(err, re.compile("Error: ssh-proxy: " + tail + "\n"), params)

    table = Cases()
    for case in cases:
        table.run(str(case[0]), one, *case)
    table.check()


def test_standard_output_reader_gone(sb):
    """The reader of standard output goes away while the sandbox is sending:
    with SIGPIPE at its default the process ends by that signal, silently;
    with SIGPIPE ignored (inherited from the parent) the failed write is the
    session's failure, reported once with status 1."""
    need_binary()
    cases = [("SIGPIPE default", None), ("SIGPIPE ignored", signal.SIG_IGN)]

    def one(name, disposition):
        sb.reset()
        sb.configure({"ws": {"scenario": "source", "bytes": 16 * harness.MIB, "close": False}})
        pre = (lambda: signal.signal(signal.SIGPIPE, disposition)) if disposition else None
        with _spawned(sb, "ws-1", preexec_fn=pre) as proc:
            got = 0
            while got < harness.MIB:
                chunk = os.read(proc.stdout.fileno(), 65536)
                assert chunk, "the sandbox's data did not arrive"
                got += len(chunk)
            proc.stdout.close()  # standard input stays open
            status, err, took = _finish(proc, timeout=10)
        if disposition is None:
            assert status == -signal.SIGPIPE and err == "", (status, err)
        else:
            assert status == 1, (status, err)
            _check_report(err, re.compile(r"Error: ssh-proxy: .+\n"), name)
        print(f"      {name}: ended {took:.2f} s after the reader left: {err.strip() or f'status {status}'}")

    table = Cases()
    for case in cases:
        table.run(case[0], one, *case)
    table.check()


def _download_until_standin_killed(sb):
    """Starts `ssh ws-1 cat /dev/zero`, kills the stand-in after 8 MiB and
    returns ssh's exit status and standard error."""
    proc = subprocess.Popen(sb.ssh_argv("ws-1", "cat /dev/zero"), env=sb.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = 0
    try:
        while got < 8 * harness.MIB:
            chunk = proc.stdout.read(65536)
            assert chunk, "the download did not start"
            got += len(chunk)
        harness.kill_tree(sb.standin, sig=signal.SIGKILL)
        # Drain so that ssh is never stuck on a full pipe.
        while proc.stdout.read(65536):
            pass
        status = proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            harness.kill_tree(proc)
    err = proc.stderr.read().decode(errors="replace")
    proc.stdout.close()
    proc.stderr.close()
    return status, err


def test_standin_killed_mid_download():
    """The whole service side vanishes while ssh downloads: ssh and the
    proxy end in bounded time, the proxy with its report, nothing left."""
    need_binary()
    with harness.Sandbox(label="tovane-e2e-killed") as sb:
        status, err = _download_until_standin_killed(sb)
        left = sb.leftover_processes(timeout=5)
    assert status == 255, (status, err)
    reports = [ln for ln in err.splitlines() if ln.startswith("Error: ")]
    assert len(reports) == 1, err
    # The read from the sandbox fails, or a write to it (ssh keeps
    # sending window adjustments while it downloads).
    assert re.fullmatch(r"Error: ssh-proxy: failed to (get reader|read|write msg): .+", reports[0]), err
    assert not left, left


def test_ssh_killed_mid_session():
    """ssh dies (SIGKILL) under an idle and under a busy session: the proxy
    sees end of input or a broken pipe and ends within moments."""
    need_binary()
    harness.set_child_subreaper()  # the orphaned proxy becomes our child
    with harness.Sandbox(label="tovane-e2e-sshkill") as sb:
        for remote in ("sleep 60", "cat /dev/zero"):
            sb.reset()
            proc = subprocess.Popen(sb.ssh_argv("ws-1", f"echo started; exec {remote}"), env=sb.env(),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                _read_until(proc, b"started", timeout=30)
                proxies = [p for p in harness.marked_processes(sb.mark) if "ssh-proxy" in harness.process_name(p)]
                assert len(proxies) == 1, [(p, harness.process_name(p)) for p in harness.marked_processes(sb.mark)]
                proxy = proxies[0]
                proc.kill()
                proc.wait(timeout=5)
                started = time.monotonic()

                def reaped():
                    try:
                        pid, st = os.waitpid(proxy, os.WNOHANG)
                    except ChildProcessError:  # not yet reparented to us
                        return None
                    return (st,) if pid == proxy else None

                (st,) = harness.wait_until(reaped, 5, what=f"the proxy to end after ssh died ({remote})")
                took = time.monotonic() - started
                ended_by = (f"exit {os.WEXITSTATUS(st)}" if os.WIFEXITED(st)
                            else f"signal {signal.Signals(os.WTERMSIG(st)).name}")
                print(f"      {remote}: proxy ended {took:.2f} s after ssh, by {ended_by}")
                assert ended_by in ("exit 0", "signal SIGPIPE"), ended_by
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                for f in (proc.stdin, proc.stdout):
                    try:
                        f.close()
                    except BrokenPipeError:
                        pass
            sb.wait_ws_ended(1)
            left = sb.leftover_processes(timeout=5)
            assert not left, left
            harness.wait_until(lambda: not harness.descendants(sb.sshd.pid), 10, what="the sshd session to end")


# ------------------------------------------------------------ signals

def test_interrupts(sb):
    """SIGINT at each stage ends the run at once with status 1 and the
    cancellation in its one report. SIGTERM and SIGHUP are not caught."""
    need_binary()
    ep = sb.endpoint
    ws = sb.ports["ws"]
    get_url = f"{ep}/orvanta/v1beta/organizations/org-1/workspaces"
    dial = re.escape(f"Error: ssh-proxy: websocket dial wss://127.0.0.1:{ws}/ssh: failed to WebSocket dial: "
                     "failed to send handshake request: ")

    def rest_entry(endpoint):
        return lambda log: any(e["endpoint"] == endpoint for e in log["rest"])

    def ws_entry(log):
        return bool(log["ws"])

    # (stage, host, stand-in patch, the stand-in log shows the stage, signals, expected status, report)
    cases = [
        ("verify", "ws-1", {"overrides": {"verify": [{"hang": True}]}}, rest_entry("verify"),
         [signal.SIGINT], 1, f'Error: ssh-proxy: Post "{ep}{VERIFY_PATH}": context canceled\n'),
        ("get", "ws-1", {"overrides": {"get": [{"hang": True}]}}, rest_entry("get"),
         [signal.SIGINT], 1, f'Error: ssh-proxy: Get "{get_url}/ws-1": context canceled\n'),
        ("list", "127.0.0.1", {"overrides": {"list": [{}, {"hang": True}]}},
         lambda log: harness.endpoints(log).count("list") == 2,
         [signal.SIGINT], 1,
         f'Error: ssh-proxy: Get "{get_url}?page.cursor=c%2B+%26%3D%2F2": context canceled\n'),
        ("exchange", "ws-1", {"overrides": {"exchange": [{"hang": True}]}}, rest_entry("exchange"),
         [signal.SIGINT], 1, f'Error: ssh-proxy: Post "{ep}{EXCHANGE_PATH}": context canceled\n'),
        ("handshake", "ws-1", {"ws": {"scenario": "hang"}}, ws_entry,
         [signal.SIGINT], 1, re.compile(dial + r".*context canceled\n")),
        ("session", "ws-1", None, None,
         [signal.SIGINT], 1, re.compile(r"Error: ssh-proxy: .*context canceled\n")),
        ("verify, SIGTERM", "ws-1", {"overrides": {"verify": [{"hang": True}]}}, rest_entry("verify"),
         [signal.SIGTERM], -signal.SIGTERM, ""),
        ("session, SIGHUP", "ws-1", None, None, [signal.SIGHUP], -signal.SIGHUP, ""),
    ]
    def one(stage, host, patch, reached, signals, want_status, expected):
        sb.reset()
        if patch:
            sb.configure(patch)
        with _spawned(sb, host) as proc:
            if reached is None:  # a live session: sshd's banner has come through
                _read_until(proc, b"SSH-2.0-", timeout=30)
            else:
                def at_stage():
                    if proc.poll() is not None:
                        raise AssertionError(f"ended ({proc.returncode}) before the stage: "
                                             f"{proc.stderr.read().decode(errors='replace')}")
                    return reached(sb.log())
                harness.wait_until(at_stage, 30, what=f"the {stage} stage")
            for s in signals:
                proc.send_signal(s)
            status, err, took = _finish(proc, timeout=5)
        assert status == want_status, (stage, status, err)
        if expected == "":
            assert err == "", (stage, err)
        else:
            _check_report(err, expected, stage)
        if stage == "session":
            (entry,) = sb.wait_ws_ended(1)["ws"]
            assert entry["closed_by"] == "drop", entry  # abandoned without a close frame
        print(f"      {stage}: ended {took:.2f} s after the signal")

    table = Cases()
    for case in cases:
        table.run(case[0], one, *case)
    table.check()


def test_second_interrupt_is_ignored(sb):
    """Two SIGINTs back to back, during the REST calls and during the
    session: the second, caught while the run is still ending, neither kills
    the process nor changes the report. Once the run has ended, SIGINT has its
    default action again, so a second signal that reaches the process only
    after that (the sending test was descheduled between the two) makes an
    attempt inconclusive; a few are made."""
    need_binary()
    ep = sb.endpoint
    stages = [
        ("verify", {"overrides": {"verify": [{"hang": True, "repeat": True}]}},
         f'Error: ssh-proxy: Post "{ep}{VERIFY_PATH}": context canceled\n'),
        ("session", None, re.compile(r"Error: ssh-proxy: .*context canceled\n")),
    ]
    for stage, patch, expected in stages:
        outcomes = []
        for _ in range(5):
            sb.reset()
            if patch:
                sb.configure(patch)
            with _spawned(sb, "ws-1") as proc:
                if patch:
                    harness.wait_until(lambda: sb.log()["rest"], 30, what="the verify request")
                else:
                    _read_until(proc, b"SSH-2.0-", timeout=30)
                t0 = time.perf_counter()
                proc.send_signal(signal.SIGINT)
                proc.send_signal(signal.SIGINT)
                gap = time.perf_counter() - t0
                status, err, _ = _finish(proc, timeout=5)
            outcomes.append((status, gap))
            if status == 1:
                _check_report(err, expected, stage)
                break
            assert status == -signal.SIGINT, (stage, status, err)
        assert outcomes[-1][0] == 1, (stage, "no conclusive attempt", outcomes)
        print(f"      {stage}: {len(outcomes)} attempt(s), signals {outcomes[-1][1] * 1e6:.0f} us apart")


TESTS = [
    ("failures_before_the_tunnel", test_failures_before_the_tunnel),
    ("wrong_key_through_ssh", test_wrong_key_through_ssh),
    ("sandbox_ends_the_session", test_sandbox_ends_the_session),
    ("connection_dropped_mid_session", test_connection_dropped_mid_session),
    ("interrupts", test_interrupts),
    ("second_interrupt_is_ignored", test_second_interrupt_is_ignored),
    ("standard_output_reader_gone", test_standard_output_reader_gone),
    ("standin_killed_mid_download", test_standin_killed_mid_download),
    ("ssh_killed_mid_session", test_ssh_killed_mid_session),
]

if __name__ == "__main__":
    sys.exit(harness.run_tests(TESTS, lambda: harness.Sandbox(label="tovane-e2e-faults")))
