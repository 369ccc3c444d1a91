#!/usr/bin/python3
"""Side by side, in one run: tovane-ssh-proxy and the comparison client in Go
(bench/goclient: the same flow on Go's standard HTTP client and
gorilla/websocket), against one fast loopback server, bridge_peer, which
answers the REST calls and the /ssh WebSocket on one TLS port.

Figures (medians; runs of the two clients interleaved, so that load changes
hit both alike; ratios are ours / Go):
  - spawn to first echoed byte: a byte written to the new process's standard
    input comes back on its standard output (verify, get, exchange, dial,
    echo), above the same for a plain `cat` child;
  - 1-byte round trip in a session, above the same through `cat`;
  - CPU seconds per GiB downstream (peer sends 1 GiB as 64 KiB messages,
    drained from a pipe) and upstream (`dd` writes 1 GiB of zeros into
    standard input, the peer counts it), from wait4 through GNU time;
  - peak RSS of those whole sessions (REST calls, then 1 GiB);
  - `--help` wall time beside `/bin/true`, through hyperfine;
  - with --delay-ms D, the first echoed byte once more through a relay that
    adds D ms each way, as a real network's round trips would.

Usage: bench/compare_bench.py [--build build/release] [--no-build] [--runs 5] [--trust dir|system|ca]
                              [--spawn-runs 40] [--round-trips 2000] [--gib 1] [--delay-ms 0]
It builds tovane-ssh-proxy and bridge_peer with ninja (-j2) and the Go client
with `go build` into BUILD/goclient/ (offline: GOPATH mode on Debian's
packaged gorilla/websocket). Not a test: it only measures and prints."""

import argparse
import json
import os
import queue
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOPATH = "/usr/share/gocode"  # Debian's golang-*-dev packages
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
API_KEY = "bench-key"  # what bridge_peer accepts
MiB = 1 << 20
GiB = 1 << 30


def die(msg):
    print(f"compare_bench: {msg}", file=sys.stderr)
    sys.exit(1)


def build(build_dir):
    """The C++ targets through the project's build, the Go client beside
    them with `go build` (kept out of the CMake build)."""
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        die(f"{build_dir} is not a configured build directory (cmake -S . -B {build_dir} -G Ninja)")
    subprocess.run(["ninja", "-C", build_dir, "-j2", "tovane-ssh-proxy", "bridge_peer"], check=True,
                   stdout=subprocess.DEVNULL)
    if not os.path.isdir(os.path.join(GOPATH, "src/github.com/gorilla/websocket")):
        die("needs golang-go and golang-github-gorilla-websocket-dev (scripts/setup)")
    env = dict(os.environ, GO111MODULE="off", GOPATH=GOPATH, GOPROXY="off", GOFLAGS="",
               GOCACHE=os.path.join(build_dir, "go-cache"))
    subprocess.run(["go", "build", "-trimpath", "-o", os.path.join(build_dir, "goclient", "tovane-goclient"),
                    "./bench/goclient"], cwd=ROOT, env=env, check=True)


class Peer:
    """bridge_peer on loopback; its per-session lines go to a log file."""

    def __init__(self, build_dir, workdir):
        self.log_path = os.path.join(workdir, "peer.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(build_dir, "bridge_peer")], stdout=subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 3:
            die("bridge_peer did not start")
        self.port, self.ca = int(line[0]), line[2]

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def next_session(self, seen, timeout=10.0):
        """The first session line after the `seen` ones, waiting for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.lines()
            if len(lines) > seen:
                return lines[seen].split()
            time.sleep(0.01)
        die("the peer reported no session")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        os.unlink(self.ca)


class DelayRelay:
    """A TCP relay on loopback in front of the peer that holds each chunk for
    `delay` seconds in each direction, so that every round trip of a
    connection's setup costs what it costs on a real network."""

    def __init__(self, target_port, delay):
        self.target_port, self.delay = target_port, delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            done = threading.Semaphore(0)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for src, dst in ((client, server), (server, client)):
                q = queue.Queue()
                threading.Thread(target=self._read, args=(src, q), daemon=True).start()
                threading.Thread(target=self._write, args=(dst, q, done), daemon=True).start()
            threading.Thread(target=self._close, args=(client, server, done), daemon=True).start()

    def _read(self, src, q):
        while True:
            try:
                data = src.recv(1 << 16)
            except OSError:
                data = b""
            q.put((time.monotonic() + self.delay, data))
            if not data:
                return

    def _write(self, dst, q, done):
        while True:
            due, data = q.get()
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                else:
                    dst.sendall(data)
            except OSError:
                data = b""
            if not data:
                done.release()
                return

    @staticmethod
    def _close(a, b, done):
        done.acquire()
        done.acquire()
        a.close()
        b.close()

    def close(self):
        self.listener.close()


def trust_env(peer, which, tmp):
    """The trust both clients get, as environment variables, and a note on
    it: "dir" (the default), the system's hashed certificate directory with
    the peer's CA added, as `update-ca-certificates` would have it, and no
    SSL_CERT_FILE, which is the path a user's machine takes; "system", the
    system bundle with the peer's CA appended, as SSL_CERT_FILE (read whole);
    "ca", the peer's CA alone, as SSL_CERT_FILE."""
    if which == "ca" or not os.path.exists(SYSTEM_BUNDLE):
        return {"SSL_CERT_FILE": peer.ca}, "the peer's CA alone (SSL_CERT_FILE)"
    if which == "dir":
        certs = os.path.join(tmp, "certs")
        os.mkdir(certs)
        system_dir = os.path.dirname(SYSTEM_BUNDLE)
        count = 0
        for name in os.listdir(system_dir):
            src = os.path.join(system_dir, name)
            if name.endswith(".pem") and os.path.isfile(src):
                os.symlink(src, os.path.join(certs, name))
                count += 1
        os.symlink(peer.ca, os.path.join(certs, "bench-peer-ca.pem"))
        subprocess.run(["openssl", "rehash", certs], check=True)
        return {"SSL_CERT_DIR": certs}, (f"the system's hashed directory and the peer's CA, "
                                         f"{count + 1} certificates (SSL_CERT_DIR, no SSL_CERT_FILE)")
    path = os.path.join(tmp, "trust.pem")
    with open(path, "wb") as out:
        for src in (SYSTEM_BUNDLE, peer.ca):
            with open(src, "rb") as f:
                out.write(f.read())
    with open(path, "rb") as f:
        count = f.read().count(b"-----BEGIN CERTIFICATE-----")
    return {"SSL_CERT_FILE": path}, f"the system bundle and the peer's CA, {count} certificates (SSL_CERT_FILE)"


def median(xs):
    return statistics.median(xs)


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def reap(p, what):
    """Waits for p; (exit status, CPU seconds). Dies on a failure."""
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        err = p.stderr.read().decode(errors="replace") if p.stderr else ""
        die(f"{what} ended with {p.returncode}: {err.strip()}")
    return cpu_of(usage)


def read_exactly(fd, n, timeout=30.0):
    data = b""
    while len(data) < n:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            die("no answer within 30 s")
        chunk = os.read(fd, n - len(data))
        if not chunk:
            die("output ended early")
        data += chunk
    return data


def spawn_to_echo(argv, env):
    """(seconds from spawn to the first echoed byte, CPU seconds of the run)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.write(p.stdin.fileno(), b"x")
    read_exactly(p.stdout.fileno(), 1)
    took = time.perf_counter() - t0
    p.stdin.close()
    p.stdout.read()
    cpu = reap(p, argv[0])
    p.stdout.close()
    p.stderr.close()
    return took, cpu


def round_trips(argv, env, count):
    """Median seconds of `count` 1-byte round trips in one session."""
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fin, fout = p.stdin.fileno(), p.stdout.fileno()
    os.write(fin, b"x")
    read_exactly(fout, 1)  # the session is up
    samples = []
    for i in range(count + count // 10):
        t0 = time.perf_counter()
        os.write(fin, b"x")
        if os.read(fout, 1) != b"x":
            die("echo lost a byte")
        if i >= count // 10:  # the first tenth warms up
            samples.append(time.perf_counter() - t0)
    p.stdin.close()
    p.stdout.read()
    reap(p, argv[0])
    p.stdout.close()
    p.stderr.close()
    return median(samples)


def timed(argv, tmp):
    """argv under GNU time: its report file and the command to run."""
    report = os.path.join(tmp, "time.txt")
    return report, ["/usr/bin/time", "-f", "%e %U %S %M", "-o", report, *argv]


def time_report(report):
    """(CPU seconds, peak RSS in MiB) of a run under GNU time."""
    with open(report) as f:
        wall, user, sys_, rss = f.read().split("\n")[-2].split()
    return float(user) + float(sys_), int(rss) / 1024


class PrivatePeak:
    """The largest private resident memory (anonymous pages) of the client
    that GNU time runs as `time_pid`'s child, sampled every 10 ms: what a
    session costs beyond the library pages that every process shares
    through the page cache, which the peak RSS counts as well. Also the
    most shared libraries (the dynamic loader included) it mapped at once."""

    def __init__(self, time_pid):
        self.time_pid = time_pid
        self.peak_kib = 0
        self.libraries = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _child(self):
        try:
            with open(f"/proc/{self.time_pid}/task/{self.time_pid}/children") as f:
                kids = f.read().split()
        except OSError:
            return None
        return kids[0] if kids else None

    def _run(self):
        pid = None
        while not self.done.wait(0.01):
            pid = pid or self._child()
            if pid is None:
                continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
                with open(f"/proc/{pid}/maps") as f:
                    libs = {line.split()[-1] for line in f if re.search(r"\.so(\.[0-9.]+)?$", line.strip())}
                self.libraries = max(self.libraries, len(libs))
            except OSError:
                pass  # gone

    def stop(self):
        """The peak in MiB."""
        self.done.set()
        self.thread.join()
        return self.peak_kib / 1024


def downstream(argv, env, peer, tmp, nbytes):
    """The peer sends nbytes; we drain the client's standard output from a
    pipe and keep its standard input open. (CPU-s, RSS MiB, wall-s, private
    MiB, cipher, libraries mapped)."""
    seen = len(peer.lines())
    report, cmd = timed(argv + [f"source-{nbytes}"], tmp)
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    private = PrivatePeak(p.pid)
    buf, total, fd = bytearray(MiB), 0, p.stdout.fileno()
    while (n := os.readv(fd, [buf])) > 0:
        total += n
    wall = time.perf_counter() - t0
    p.stdin.close()
    reap(p, argv[0])
    private_mib = private.stop()
    p.stdout.close()
    p.stderr.close()
    if total != nbytes:
        die(f"{argv[0]}: received {total} of {nbytes} bytes")
    session = peer.next_session(seen)
    cpu, rss = time_report(report)
    return cpu, rss, wall, private_mib, " ".join(session[6:]), private.libraries


def upstream(argv, env, peer, tmp, nbytes):
    """`dd` writes nbytes of zeros into the client's standard input; the
    peer counts what arrives. (CPU-s, RSS MiB, wall-s, private MiB, cipher,
    libraries mapped)."""
    seen = len(peer.lines())
    report, cmd = timed(argv + ["sink"], tmp)
    t0 = time.perf_counter()
    dd = subprocess.Popen(["dd", "if=/dev/zero", "bs=1M", f"count={nbytes // MiB}", "status=none"],
                          stdout=subprocess.PIPE)
    p = subprocess.Popen(cmd, env=env, stdin=dd.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    private = PrivatePeak(p.pid)
    dd.stdout.close()
    reap(p, argv[0])
    wall = time.perf_counter() - t0  # before stopping the sampler, as downstream does
    private_mib = private.stop()
    dd.wait()
    p.stderr.close()
    session = peer.next_session(seen)
    if int(session[3]) != nbytes:
        die(f"{argv[0]}: the peer received {session[3]} of {nbytes} bytes")
    cpu, rss = time_report(report)
    return cpu, rss, wall, private_mib, " ".join(session[6:]), private.libraries


def help_times(ours, go, runs, tmp):
    """hyperfine medians (seconds) of --help for both and of /bin/true."""
    out = os.path.join(tmp, "hyperfine.json")
    cmds = [f"{ours} --help", f"{go} --help", "/bin/true"]
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "20", "--runs", str(runs),
                    "--export-json", out, *cmds], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(out) as f:
        return [r["median"] for r in json.load(f)["results"]]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--no-build", action="store_true", help="use what is built")
    ap.add_argument("--runs", type=int, default=5, help="sessions per client for throughput and round trips")
    ap.add_argument("--spawn-runs", type=int, default=40, help="spawns per client for the first echo")
    ap.add_argument("--round-trips", type=int, default=2000, help="round trips per session")
    ap.add_argument("--gib", type=float, default=1.0, help="GiB per throughput session")
    ap.add_argument("--help-runs", type=int, default=200, help="hyperfine runs of --help")
    ap.add_argument("--trust", choices=["dir", "system", "ca"], default="dir",
                    help="the system's hashed directory plus the peer's CA (SSL_CERT_DIR), "
                         "the system bundle plus the peer's CA (SSL_CERT_FILE), or the CA alone")
    ap.add_argument("--delay-ms", type=float, default=0,
                    help="also time the first echo through a relay adding this delay each way")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build)
    if not args.no_build:
        build(build_dir)
    ours_bin = os.path.join(build_dir, "tovane-ssh-proxy")
    go_bin = os.path.join(build_dir, "goclient", "tovane-goclient")
    nbytes = int(args.gib * 1024) * MiB

    load_before = loadavg()
    with tempfile.TemporaryDirectory(prefix="tovane-compare-") as tmp:
        peer = Peer(build_dir, tmp)
        try:
            env = {k: v for k, v in os.environ.items()
                   if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
            trust, trust_note = trust_env(peer, args.trust, tmp)
            env.update(trust, TOVANE_API_KEY=API_KEY, TOVANE_REMOTE_ENDPOINT=f"https://127.0.0.1:{peer.port}")
            env.pop("TOVANE_ORGANIZATION_ID", None)
            clients = {"ours": [ours_bin, "ssh-proxy", "--port", str(peer.port)],
                       "go": [go_bin, "ssh-proxy", "--port", str(peer.port)]}
            echo = {"cat": ["cat"], **{k: v + ["echo"] for k, v in clients.items()}}
            names = list(echo)

            for name in names:  # warm the page cache and the peer
                for _ in range(3):
                    spawn_to_echo(echo[name], env)
            spawn = {k: [] for k in names}
            conn_cpu = {k: [] for k in names}
            for i in range(args.spawn_runs):
                for name in names[i % 3:] + names[:i % 3]:
                    took, cpu = spawn_to_echo(echo[name], env)
                    spawn[name].append(took)
                    conn_cpu[name].append(cpu)

            delayed = {}
            if args.delay_ms > 0:
                relay = DelayRelay(peer.port, args.delay_ms / 1000)
                far = dict(env, TOVANE_REMOTE_ENDPOINT=f"https://127.0.0.1:{relay.port}")
                far_echo = {k: [v[0], "ssh-proxy", "--port", str(relay.port), "echo"] for k, v in clients.items()}
                delayed = {k: [] for k in far_echo}
                for i in range(max(10, args.spawn_runs // 2)):
                    for name in (["ours", "go"] if i % 2 == 0 else ["go", "ours"]):
                        delayed[name].append(spawn_to_echo(far_echo[name], far)[0])
                relay.close()

            rtt = {k: [] for k in names}
            for i in range(args.runs):
                for name in names[i % 3:] + names[:i % 3]:
                    rtt[name].append(round_trips(echo[name], env, args.round_trips))

            down = {k: [] for k in clients}
            up = {k: [] for k in clients}
            cipher = {}
            for i in range(args.runs):
                for name in (["ours", "go"] if i % 2 == 0 else ["go", "ours"]):
                    d = downstream(clients[name], env, peer, tmp, nbytes)
                    cipher[name] = d[4]
                    down[name].append(d)
                    up[name].append(upstream(clients[name], env, peer, tmp, nbytes))

            t_help_ours, t_help_go, t_true = help_times(ours_bin, go_bin, args.help_runs, tmp)
        finally:
            peer.stop()
    load_after = loadavg()

    gib = nbytes / GiB
    floor_spawn = median(spawn["cat"])
    floor_rtt = median(rtt["cat"])

    def fig(f):
        return {"ours": f("ours"), "go": f("go")}

    rows = [
        (f"spawn to first echoed byte, above a `cat` child ({floor_spawn * 1e3:.1f} ms)",
         fig(lambda c: (median(spawn[c]) - floor_spawn) * 1e3), "ms", 1),
        *([(f"the same with {args.delay_ms:g} ms added each way (a relay in front of the peer)",
             fig(lambda c: (median(delayed[c]) - floor_spawn) * 1e3), "ms", 1)] if delayed else []),
        (f"1-byte round trip in a session, above `cat` ({floor_rtt * 1e6:.0f} µs)",
         fig(lambda c: (median(rtt[c]) - floor_rtt) * 1e6), "µs", 0),
        ("CPU seconds per GiB downstream", fig(lambda c: median(r[0] for r in down[c]) / gib), "s", 2),
        ("CPU seconds per GiB upstream", fig(lambda c: median(r[0] for r in up[c]) / gib), "s", 2),
        (f"peak RSS of a whole session (REST calls, then {args.gib:g} GiB)",
         fig(lambda c: max(median(r[1] for r in down[c]), median(r[1] for r in up[c]))), "MiB", 1),
        ("peak private memory of a session (anonymous pages, sampled every 10 ms)",
         fig(lambda c: max(median(r[3] for r in down[c]), median(r[3] for r in up[c]))), "MiB", 1),
        ("shared libraries a live session maps (the dynamic loader included)",
         fig(lambda c: max(max(r[5] for r in down[c]), max(r[5] for r in up[c]))), "", 0),
        ("CPU per connection (spawn, echo one byte, end)",
         fig(lambda c: median(conn_cpu[c]) * 1e3), "ms", 1),
    ]
    print(f"\nmachine: {os.cpu_count()} CPUs, load average {load_before} before, {load_after} after")
    print(f"runs: {args.spawn_runs} spawns, {args.runs} sessions of {args.round_trips} round trips, "
          f"{args.runs} × {args.gib:g} GiB each way, per client")
    print(f"trust store: {trust_note}; TLS: ours {cipher['ours']}, Go {cipher['go']}\n")
    print("| figure | ours | Go client | ratio |")
    print("|---|---|---|---|")
    for label, v, unit, digits in rows:
        ratio = v["ours"] / v["go"] if v["go"] > 0 else float("nan")
        print(f"| {label} | {v['ours']:.{digits}f} {unit} | {v['go']:.{digits}f} {unit} | {ratio:.2f} |")
    print(f"| `--help`, wall (hyperfine median; `/bin/true` {t_true * 1e3:.1f} ms) | {t_help_ours * 1e3:.1f} ms "
          f"({t_help_ours / t_true:.1f}× true) | {t_help_go * 1e3:.1f} ms ({t_help_go / t_true:.1f}× true) "
          f"| {t_help_ours / t_help_go:.2f} |")

    print("\ndetails (median, min–max over runs):")
    for c in ("ours", "go"):
        for what, runs in (("down", down[c]), ("up", up[c])):
            rates = [nbytes / MiB / r[2] for r in runs]
            cpus = [r[0] / gib for r in runs]
            rss = [r[1] for r in runs]
            private = [r[3] for r in runs]
            print(f"  {c:<4} {what:<4} {median(rates):6.0f} MiB/s ({min(rates):.0f}–{max(rates):.0f}), "
                  f"CPU-s/GiB {median(cpus):.2f} ({min(cpus):.2f}–{max(cpus):.2f}), "
                  f"peak RSS {median(rss):.1f} MiB ({min(rss):.1f}–{max(rss):.1f}), "
                  f"private {median(private):.1f} MiB ({min(private):.1f}–{max(private):.1f})")
    for c in names:
        print(f"  {c:<4} spawn to echo {median(spawn[c]) * 1e3:6.2f} ms ({min(spawn[c]) * 1e3:.2f}–"
              f"{max(spawn[c]) * 1e3:.2f}), round trip {median(rtt[c]) * 1e6:5.0f} µs "
              f"({min(rtt[c]) * 1e6:.0f}–{max(rtt[c]) * 1e6:.0f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
