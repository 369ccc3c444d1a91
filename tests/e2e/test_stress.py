#!/usr/bin/python3
"""How sessions end under stress: the real binary against a hostile stand-in,
each case run many times, several runs at once, so that the two pumps and the
main flow meet in every order. Every run must end (no hang), by its exit
status and never by a signal (no crash), with the expected status and exactly
the expected report (no silent success, no failure where the end was normal).
Two cases are about the REST calls before the session: through a front end
that says GOAWAY with the first request of every HTTP/2 connection, and
straight to a service that closes each kept-alive HTTP/1.1 connection right
after its answer, unannounced. There each run has an API key of its own, and
the stand-in's log must show its verify, get and exchange once each: a
request goes again only when the server provably never processed it, and
the exchange (a POST) never twice.

One table of cases. Each case must run its number of repetitions (200, or 40
under the sanitizers): a case that has not when its share of an overall time
budget runs out fails, as its runs proved less than they claim. The budget
is a guard against a runner that never ends, not a measure: on a 2-core
machine with a build beside it the runner takes 1.5 to 4 minutes, plain or
sanitized, and the budget leaves it twice the most.

Environment (besides harness.py's):
  TOVANE_STRESS_RUNS     repetitions per case (default 200, sanitizers 40)
  TOVANE_STRESS_SECONDS  overall time budget in seconds (default 480)
  TOVANE_STRESS_JOBS     runs at once (default 6)
  TOVANE_STRESS_CASES    only the cases whose names contain one of these
                         comma-separated words"""

import collections
import concurrent.futures
import contextlib
import fcntl
import os
import random
import re
import selectors
import signal
import subprocess
import sys
import termios
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RUNS = int(os.environ.get("TOVANE_STRESS_RUNS") or (40 if harness.SANITIZED else 200))
BUDGET_SECONDS = float(os.environ.get("TOVANE_STRESS_SECONDS") or 480)
JOBS = int(os.environ.get("TOVANE_STRESS_JOBS") or 6)
ONLY = [w for w in os.environ.get("TOVANE_STRESS_CASES", "").split(",") if w]
# A run that has not ended this long after its start hangs: a session here
# ends within a second or two even on a loaded machine.
HANG_SECONDS = 20.0
F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
KIB = 1024

CANCELED = re.compile(r"Error: ssh-proxy: (.+: )?context canceled\n")
# An interrupt during an API call fails the request (or, while its answer's
# body is read, its decoding).
CANCELED_IN_API = re.compile(r'Error: ssh-proxy: ((Post|Get) "[^"]+": context canceled|'
                             r"Unexpected non-JSON response from \S+)\n")
# verify and get answer after this long, so an interrupt can land in any call.
API_DELAY_SECONDS = 0.02
PEER_GONE = re.compile(r"Error: ssh-proxy: failed to (get reader|read|write msg): .+\n")
CLOSED_ABNORMALLY = re.compile(r'Error: ssh-proxy: failed to get reader: received close frame: '
                               r'status = (1011 and reason = "oops"|4000 and reason = ""|'
                               r'1005 and reason = "")\n')
VIOLATION = re.compile(r"Error: ssh-proxy: failed to get reader: (received header with unexpected rsv "
                       r"bits set: 4|received unknown opcode 3|received masked frame from server)\n")
# The REST calls of a run, in order; the service must see each once.
API_CALLS = ["verify", "get", "exchange"]
# The exchange (a POST) went out on a kept-alive connection that the service
# had closed unannounced, and the connection ended before a byte of its
# answer: the service may have acted on it, so it is not sent again and the
# run fails. (A GET in its place goes again; a request of which nothing
# left, or the first of a run, on a new connection, never meets this.)
EXCHANGE_LOST = re.compile(r'Error: ssh-proxy: Post "https://127\.0\.0\.1:\d+/orvanta/v1beta/'
                           r'workspace-tokens:exchange": (EOF|connection reset by peer)\n')
# Each counted run has a key of its own, by which the stand-in's log names it.
RUN_KEY = "stress-key-{}"


def steps(scenarios):
    """Stand-in steps giving successive sessions these scenarios in turn."""
    out = [{"ws": sc} for sc in scenarios]
    out[-1]["repeat"] = True
    return {"overrides": {"ssh": out}}


class Run:
    """One run of the binary with its pipes, driven without blocking: standard
    input fed with random bytes while `feeding`, standard output read while
    `draining`, standard error collected."""

    def __init__(self, sb, closed=(), stdout_pipe_bytes=None, env=None):
        """`closed`: standard descriptors (0, 1, 2) the binary starts without;
        `env`: variables set for it, beside the fixture's."""
        self.sb = sb
        self.rng = random.Random()
        self.out = 0
        self.err = b""
        self.feeding = False
        self.draining = True
        self.started = time.monotonic()
        stdout, ours = subprocess.PIPE, None
        if stdout_pipe_bytes:
            # Sized before the binary starts: once it has written more than
            # the new size, the kernel refuses to shrink the pipe.
            ours, stdout = os.pipe()
            fcntl.fcntl(ours, F_SETPIPE_SZ, stdout_pipe_bytes)
        streams = {"stdin": subprocess.PIPE, "stdout": stdout, "stderr": subprocess.PIPE}
        argv = sb.binary_argv("ws-1")
        if closed:
            # A shell closes them and execs the binary in its place (a
            # preexec_fn would run Python in a child forked from threads).
            for fd in closed:
                streams[("stdin", "stdout", "stderr")[fd]] = subprocess.DEVNULL
            argv = ["/bin/sh", "-c", 'exec "$@" ' + " ".join(f"{fd}>&-" for fd in closed), "sh"] + argv
        self.proc = subprocess.Popen(argv, env=sb.env(**(env or {})), **streams)
        if ours is not None:
            os.close(stdout)
            self.proc.stdout = open(ours, "rb", buffering=0)
        self.sel = selectors.DefaultSelector()
        self.chunk = self.rng.randbytes(32 * KIB)
        self.open_out = 0
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f:
                os.set_blocking(f.fileno(), False)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                self.sel.register(f, selectors.EVENT_READ)
                self.open_out += 1

    def left(self):
        return self.started + HANG_SECONDS - time.monotonic()

    def write(self, data):
        os.write(self.proc.stdin.fileno(), data)

    def close_stdin(self):
        self.feeding = False
        if self.proc.stdin:
            with contextlib.suppress(KeyError):
                self.sel.unregister(self.proc.stdin)
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
            self.proc.stdin = None

    def feed(self):
        self.feeding = True
        self.sel.register(self.proc.stdin, selectors.EVENT_WRITE)

    def stop_draining(self):
        self.draining = False
        self.sel.unregister(self.proc.stdout)
        self.open_out -= 1

    def pump(self, until=lambda: False):
        """Moves bytes until `until()` holds or the process has closed its
        output and error; False when the hang limit passed first."""
        while not until():
            if self.open_out == 0:
                return True
            left = self.left()
            if left <= 0:
                return False
            for key, _ in self.sel.select(timeout=min(left, 0.2)):
                f = key.fileobj
                if f is self.proc.stdin:
                    try:
                        self.write(self.chunk)
                    except BlockingIOError:
                        pass
                    except OSError:  # the binary has gone
                        self.close_stdin()
                    continue
                try:
                    data = os.read(f.fileno(), 65536)
                except BlockingIOError:
                    continue
                if f is self.proc.stdout:
                    self.out += len(data)
                else:
                    self.err += data
                if not data:
                    self.sel.unregister(f)
                    self.open_out -= 1
        return True

    def stdout_pipe_full(self):
        fd = self.proc.stdout.fileno()
        buf = bytearray(4)
        fcntl.ioctl(fd, termios.FIONREAD, buf)
        return int.from_bytes(buf, sys.byteorder) >= fcntl.fcntl(fd, F_GETPIPE_SZ)

    def finish(self):
        """(outcome, detail): outcome is "hang" or the exit status, negative
        for a signal."""
        ended = self.pump()
        if ended:
            try:
                status = self.proc.wait(timeout=max(self.left(), 0.1))
            except subprocess.TimeoutExpired:
                ended = False
        if not ended:
            self.proc.kill()
            self.proc.wait()
        self.close_stdin()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                with contextlib.suppress(OSError):
                    f.close()
        self.sel.close()
        return ("hang" if not ended else status), self.err.decode(errors="replace")


# ------------------------------------------------------------ what each case does

def wait_session(run, what="the first echo"):
    assert run.pump(lambda: run.out > 0), f"no {what} within {HANG_SECONDS:g} s"


def echo_up(run):
    """Brings the session up: one byte out, echoed back."""
    run.write(b"x")
    wait_session(run)


def drive_feed(run):
    run.feed()


def drive_sigint_idle(run):
    echo_up(run)
    run.proc.send_signal(signal.SIGINT)


def drive_sigint_busy(run):
    run.feed()
    at = run.rng.randrange(1, 512 * KIB)
    assert run.pump(lambda: run.out >= at), "the echo did not flow"
    run.proc.send_signal(signal.SIGINT)


def connected_to(pid, port):
    """Whether process `pid` holds a TCP connection to loopback `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{fd}")[len("socket:["):-1] in inodes:
                    return True
    return False


def drive_sigint_api(run):
    # Once the run has reached the API (the interrupt is caught from before
    # its first call), an interrupt at a random moment of the calls. The
    # exchange never answers, so however late the interrupt comes (a loaded
    # machine oversleeps), it lands in the API calls: in verify or get, or
    # while the exchange waits.
    port = run.sb.ports["api"]
    while not connected_to(run.proc.pid, port):
        assert run.left() > 0 and run.proc.poll() is None, "the run never reached the API"
        time.sleep(0.001)
    time.sleep(run.rng.uniform(0, 2.5 * API_DELAY_SECONDS))
    run.proc.send_signal(signal.SIGINT)


def drive_sigint_stdout_blocked(run):
    # The smallest pipe (stdout_pipe_bytes) fills at once; the sandbox keeps sending.
    wait_session(run, "data from the sandbox")
    run.stop_draining()
    assert run.pump(run.stdout_pipe_full), "standard output did not fill"
    run.proc.send_signal(signal.SIGINT)


def drive_end_of_input(run):
    echo_up(run)
    run.close_stdin()


def drive_nothing(run):
    pass


def drive_one_byte(run):
    """One byte up, so that the echo comes down (standard output closed)."""
    run.write(b"x")


def every_call(step):
    """Stand-in steps giving every REST call of every run this step."""
    return {"overrides": {call: [dict(step, repeat=True)] for call in API_CALLS}}


def nginx_goaway_with_every_answer(sb):
    return harness.FrontEnd(sb, keepalive_requests=1)


def one_http2_request_per_connection(log, front):
    """Why the front end did not serve each request over HTTP/2 on a
    connection of its own (its GOAWAY came with the first), or None."""
    requests = front.requests()
    protocols = collections.Counter(r[1] for r in requests)
    shared = [c for c, n in collections.Counter(r[0] for r in requests).items() if n > 1]
    if not requests or set(protocols) != {"HTTP/2.0"} or shared:
        return f"the front end served {dict(protocols)}, more than one on {len(shared)} connections"
    return None


def one_request_per_connection(log, front):
    """Why the stand-in did not serve each REST request on a connection of
    its own (it closed each after its answer), or None."""
    conns = collections.Counter(e["conn"] for e in log["rest"])
    shared = [c for c, n in conns.items() if n > 1]
    if not conns or shared:
        return f"the stand-in served {len(log['rest'])} requests, more than one on {len(shared)} connections"
    return None


# (name, weight in the time budget, stand-in configuration, driver,
#  options: those of the run, and three of the case:
#    "front_end": made from the Sandbox and running for the case; the REST
#      calls go through it
#    "count_calls": each run has an API key of its own, and the stand-in
#      must have seen its verify, get and exchange once each (its verify
#      and get alone when the exchange was lost)
#    "held": given the stand-in's log and the front end once the runs are
#      over, why the condition the case is about did not hold, or None: a
#      case whose hostile server did not play its part proves nothing,
#  expected status, expected report: "" or a pattern; or, for a case with
#  more than one legitimate end, a list of (status, report) and None)
CASES = [
    ("peer killed mid-transfer, both ways", 1.0,
     lambda rng: steps([{"scenario": "drop_mid_transfer", "after_bytes": rng.randrange(16 * KIB, 1024 * KIB),
                         "seed": rng.randrange(1 << 30)} for _ in range(RUNS)]),
     drive_feed, {}, 1, PEER_GONE),
    ("peer killed mid-upload", 1.0,
     lambda rng: steps([{"scenario": "drop_mid_transfer", "send": False,
                         "after_bytes": rng.randrange(16 * KIB, 1024 * KIB)} for _ in range(RUNS)]),
     drive_feed, {}, 1, PEER_GONE),
    ("peer closes 1011, 4000 or empty during an upload", 1.0,
     lambda rng: steps([{"scenario": "close", "after_messages": rng.randrange(0, 8), "code": code,
                         "reason": reason}
                        for code, reason in [(1011, "oops"), (4000, ""), (None, "")] * (RUNS // 3 + 1)]),
     drive_feed, {}, 1, CLOSED_ABNORMALLY),
    ("protocol violation during an upload", 1.0,
     lambda rng: steps([{"scenario": "protocol_violation", "after_messages": rng.randrange(0, 8), "kind": kind}
                        for kind in ["rsv", "opcode", "masked"] * (RUNS // 3 + 1)]),
     drive_feed, {}, 1, VIOLATION),
    ("SIGINT during the API calls", 1.0,
     lambda rng: {"overrides": {"verify": [{"delay": API_DELAY_SECONDS, "repeat": True}],
                                "get": [{"delay": API_DELAY_SECONDS, "repeat": True}],
                                "exchange": [{"hang": True, "repeat": True}]}},
     drive_sigint_api, {}, 1, CANCELED_IN_API),
    ("SIGINT, both sides idle", 1.0, lambda rng: {"ws": "echo"}, drive_sigint_idle, {}, 1, CANCELED),
    ("SIGINT, busy both ways", 1.0, lambda rng: {"ws": "echo"}, drive_sigint_busy, {}, 1, CANCELED),
    ("SIGINT, standard output blocked", 1.0,
     lambda rng: {"ws": {"scenario": "source", "bytes": 64 << 20, "close": False}},
     drive_sigint_stdout_blocked, {"stdout_pipe_bytes": 4096}, 1, CANCELED),
    ("end of input, then the peer drops the connection", 1.0,
     lambda rng: steps([{"scenario": "echo", "answer_close": how} for how in ["abort", "close"] * (RUNS // 2 + 1)]),
     drive_end_of_input, {}, 0, ""),
    # Started without a standard stream: a placeholder keeps the number, and
    # the first read or write of the missing stream fails as the system's would.
    ("descriptor 0 closed", 1.0, lambda rng: {"ws": "echo"}, drive_nothing, {"closed": (0,)}, 1,
     re.compile(r"Error: ssh-proxy: read /dev/stdin: bad file descriptor\n")),
    ("descriptor 1 closed", 1.0, lambda rng: {"ws": "echo"}, drive_one_byte, {"closed": (1,)}, 1,
     re.compile(r"Error: ssh-proxy: write /dev/stdout: bad file descriptor\n")),
    # Without standard error the report goes nowhere; the run still ends, by its status.
    ("descriptor 2 closed, the peer closes 1011", 1.0,
     lambda rng: {"ws": {"scenario": "close", "code": 1011, "reason": "oops"}},
     drive_nothing, {"closed": (2,)}, 1, ""),
    # The REST calls through nginx, which says GOAWAY with the first request
    # of every HTTP/2 connection: a request sent on it meanwhile is above the
    # last stream served, provably unprocessed, and goes again on a new
    # connection, a POST too. Every run succeeds.
    ("REST over HTTP/2, a GOAWAY with every answer", 1.0, lambda rng: {"ws": "echo"},
     drive_end_of_input,
     {"front_end": nginx_goaway_with_every_answer, "count_calls": True, "held": one_http2_request_per_connection},
     0, ""),
    # The stand-in closes each connection right after its answer, without
    # saying so: the next request races the close.
    ("REST over HTTP/1.1, each connection closed after its answer, unannounced", 1.0,
     lambda rng: {"ws": "echo", **every_call({"close_after": True})},
     drive_end_of_input, {"count_calls": True, "held": one_request_per_connection},
     [(0, ""), (1, EXCHANGE_LOST)], None),
]


def judge(outcome, err, want_status, want_report):
    """The kind of failure of one run, or None. `want_status` may be a list
    of the legitimate ends, as (status, report)."""
    if isinstance(want_status, list):
        kinds = [judge(outcome, err, status, report) for status, report in want_status]
        return None if None in kinds else kinds[0]
    if outcome == "hang":
        return "hang"
    if outcome < 0:
        return f"crash ({signal.Signals(-outcome).name})"
    if outcome != want_status:
        if outcome == 0:
            return "silent success" if err == "" else "status 0 with a report"
        return f"status {outcome}"
    if want_report == "":
        return None if err == "" else "a report after a normal end"
    return None if want_report.fullmatch(err) else "wrong report"


def one_run(sb, drive, options, want_status, want_report, env):
    run = Run(sb, env=env, **options)
    try:
        drive(run)
    except AssertionError as e:
        outcome, err = run.finish()
        return "setup: " + str(e), outcome, err
    except Exception:
        run.finish()
        raise
    outcome, err = run.finish()
    return judge(outcome, err, want_status, want_report), outcome, err


def calls_seen(log, key):
    """The REST calls the stand-in saw with this key, in order."""
    auth = "Bearer " + key
    return [e["endpoint"] for e in log["rest"]
            if any(k.lower() == "authorization" and v == auth for k, v in e["headers"])]


def count_calls(log, ends):
    """{kind: [run index]} of the counted runs whose calls the service did
    not see once each: `ends` holds each run's exit status, or None for one
    that has failed already."""
    wrong = {}
    for index, status in ends.items():
        if status is None:
            continue
        seen = calls_seen(log, RUN_KEY.format(index))
        if seen != (API_CALLS if status == 0 else API_CALLS[:2]):
            wrong.setdefault(f"status {status}, and the service saw {seen}", []).append(index)
    return wrong


def run_case(sb, case, budget):
    name, _, config, drive, options, want_status, want_report = case
    run_options = {k: v for k, v in options.items() if k not in ("front_end", "count_calls", "held")}
    counted = options.get("count_calls", False)
    try:
        front_end = options["front_end"](sb) if "front_end" in options else contextlib.nullcontext()
    except harness.Skip as e:
        # The tests' packages include it: this case fails, and the others still run.
        print(f"      {name}: {e}", flush=True)
        return 0, {str(e): 1}
    sb.reset()
    keys = {"api_keys": [RUN_KEY.format(i) for i in range(RUNS)]} if counted else {}
    sb.configure({"log_frame_limit": 0, "log_payload_limit": 0, **config(random.Random()), **keys})
    failures = {}
    examples = {}
    ends = {}  # run index -> exit status, or None for a failed run
    runs = 0
    lock = threading.Lock()
    started = time.monotonic()
    with front_end as front:
        deadline = started + budget
        env = {"TOVANE_REMOTE_ENDPOINT": front.url} if front else {}

        def worker():
            nonlocal runs
            while True:
                with lock:
                    if runs >= RUNS or time.monotonic() >= deadline:
                        return
                    index = runs
                    runs += 1
                own = {"TOVANE_API_KEY": RUN_KEY.format(index)} if counted else {}
                kind, outcome, err = one_run(sb, drive, run_options, want_status, want_report,
                                             {**env, **own})
                with lock:
                    ends[index] = None if kind else outcome
                    if kind:
                        failures[kind] = failures.get(kind, 0) + 1
                        examples.setdefault(kind, f"e.g. status {outcome}, stderr {err.strip()[:300]!r}")

        with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
            for f in [pool.submit(worker) for _ in range(JOBS)]:
                f.result()
        log = sb.log() if counted or "held" in options else None
        problem = options["held"](log, front) if "held" in options else None
        if problem:
            failures[problem] = 1
            examples[problem] = "the case proved nothing"
    if counted:
        for kind, indexes in count_calls(log, ends).items():
            failures[kind] = len(indexes)
            examples[kind] = "runs " + ", ".join(map(str, sorted(indexes)[:10]))
    took = time.monotonic() - started
    failed = sum(failures.values())
    short = "" if runs >= RUNS else f" (its {budget:.0f} s of the time budget ran out)"
    print(f"      {name}: {runs} of {RUNS} runs, {failed} failed, {took:.1f} s{short}", flush=True)
    if isinstance(want_status, list):
        tally = collections.Counter(status for status in ends.values() if status is not None)
        print("        ends: " + ", ".join(f"{n} x status {s}" for s, n in sorted(tally.items())), flush=True)
    for kind, n in sorted(failures.items()):
        print(f"        {n} x {kind}: {examples[kind]}", flush=True)
    return runs, failures


def test_session_endings_under_stress(sb):
    harness.need_binary()
    cases = [c for c in CASES if not ONLY or any(w in c[0] for w in ONLY)]
    assert cases, f"no case's name contains one of {ONLY}"
    weight_left = sum(c[1] for c in cases)
    deadline = time.monotonic() + BUDGET_SECONDS
    problems = []
    for case in cases:
        # A case that ends early leaves its time to those after it.
        budget = (deadline - time.monotonic()) * case[1] / weight_left
        weight_left -= case[1]
        runs, failures = run_case(sb, case, budget)
        if failures:
            problems.append(f"{case[0]}: {sum(failures.values())} of {runs} runs failed: {failures}")
        if runs < RUNS:
            problems.append(f"{case[0]}: only {runs} of {RUNS} runs within the time budget")
    assert not problems, "\n  " + "\n  ".join(problems)


TESTS = [("session_endings_under_stress", test_session_endings_under_stress)]

if __name__ == "__main__":
    sys.exit(harness.run_tests(TESTS, lambda: harness.Sandbox(label="tovane-e2e-stress")))
