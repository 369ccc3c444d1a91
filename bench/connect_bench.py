#!/usr/bin/python3
"""Connection benchmark for tovane-ssh-proxy, on loopback against the sandbox
stand-in and a throwaway sshd (the e2e fixture, tests/e2e/harness.py).

  1. Connect: time from process start to sshd's "SSH-2.0-" banner on the
     binary's standard output, beside `socat - TCP:sshd` as the floor; the
     TCP connections and TLS handshakes one run makes (from the stand-in log).
  2. Where the time goes: runs that stop after each stage (a 401 on verify,
     a 404 on the workspace, a 500 on the exchange) give the cost of each
     stage by difference; the stand-in's own time per request is measured
     with an independent client, since the stand-in is Python.
  3. Startup: `tovane-ssh-proxy --help` wall time and peak RSS.
  4. A whole session: `ssh ... cat` of 256 MiB down (and `cat >` 256 MiB up)
     with the binary as ProxyCommand: its CPU seconds and peak RSS.

Usage: bench/connect_bench.py --binary BUILD/tovane-ssh-proxy [--runs 200]
                              [--session-mib 256] [--skip-session]
Not a test: it only measures and prints."""

import argparse
import base64
import http.client
import json
import os
import select
import shlex
import socket
import ssl
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def ms(seconds):
    return f"{seconds * 1000:7.2f} ms"


def summary(samples):
    s = sorted(samples)
    q = lambda p: s[min(len(s) - 1, int(p * len(s)))]  # noqa: E731
    return statistics.median(s), q(0.10), q(0.90)


def fmt(samples):
    med, p10, p90 = summary(samples)
    return f"median {ms(med)}   p10 {ms(p10)}   p90 {ms(p90)}"


def time_to_banner(argv, env, with_cpu=False):
    """Seconds from spawning argv to "SSH-2.0-" on its standard output (and,
    with_cpu, the child's CPU seconds over its whole run)."""
    started = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    data = b""
    try:
        while b"SSH-2.0-" not in data:
            ready, _, _ = select.select([p.stdout], [], [], 30)
            if not ready:
                raise RuntimeError("no banner within 30 s")
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError("output ended before the banner: " + p.stderr.read().decode(errors="replace"))
            data += chunk
        took = time.perf_counter() - started
    finally:
        p.stdin.close()
        deadline = time.monotonic() + 10
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                p.kill()
            time.sleep(0.001)
        p.stdout.close()
        p.stderr.close()
    return (took, usage.ru_utime + usage.ru_stime) if with_cpu else took


def time_to_exit(argv, env):
    """(seconds, status, CPU seconds, stderr) of one run to its end."""
    started = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    took = time.perf_counter() - started
    p.returncode = os.waitstatus_to_exitcode(status)
    p.stderr.close()
    return took, p.returncode, usage.ru_utime + usage.ru_stime, err.decode(errors="replace")


def bench_connect(sb, binary, runs):
    print(f"== 1. Connect: process start -> sshd banner on stdout ({runs} runs each)")
    env = sb.env()
    floor = ["socat", "-", f"TCP:127.0.0.1:{sb.sshd_port}"]
    ours = [binary, "ssh-proxy", "--port", str(sb.ports["ws"]), "ws-1"]
    by_name = [binary, "ssh-proxy", "--port", str(sb.ports["ws"]), "127.0.0.1"]
    for argv in (floor, ours):  # warm caches
        for _ in range(5):
            time_to_banner(argv, env)
    t_floor, t_ours, t_name = [], [], []
    for i in range(runs):  # interleaved, so that load changes hit both alike
        t_floor.append(time_to_banner(floor, env))
        t_ours.append(time_to_banner(ours, env))
        if i % 4 == 0:
            t_name.append(time_to_banner(by_name, env))
    print(f"  socat - TCP:sshd (floor)          {fmt(t_floor)}")
    print(f"  tovane-ssh-proxy ws-1 (by ID)     {fmt(t_ours)}")
    print(f"  tovane-ssh-proxy 127.0.0.1 (list) {fmt(t_name)}   ({len(t_name)} runs; 2 list pages)")
    print(f"  difference of medians (by ID)     {ms(statistics.median(t_ours) - statistics.median(t_floor))}")

    sb.reset()
    time_to_banner(ours, env)
    log = sb.wait_ws_ended(1)
    rest_conns = {e["conn"] for e in log["rest"]}
    ws_conns = {e["conn"] for e in log["ws"]}
    print(f"  one run: {len(log['rest'])} REST calls ({', '.join(e['endpoint'] for e in log['rest'])}) over "
          f"{len(rest_conns)} TCP+TLS connection(s); WebSocket over {len(ws_conns)} more; "
          f"so {len(rest_conns) + len(ws_conns)} TCP connects and TLS handshakes in all")
    return statistics.median(t_floor), statistics.median(t_ours)


def bench_stages(sb, binary, runs):
    print(f"\n== 2. Where the time goes (runs that stop after each stage; {runs} runs each, medians)")
    ep, ws = sb.endpoint, str(sb.ports["ws"])
    base = [binary, "ssh-proxy", "--port", ws]
    stages = [
        ("process start, --help, exit", [binary, "--help"], {}, None),
        ("+ TCP/TLS + verify (401)", base + ["ws-1"], {"TOVANE_API_KEY": "wrong"}, None),
        ("+ get workspace (404)", base + ["ws-none"], {}, None),
        ("+ exchange (500)", base + ["ws-1"], {}, {"overrides": {"exchange": [{"status": 500, "repeat": True}]}}),
    ]
    medians, cpus = [], []
    for label, argv, env_over, patch in stages:
        sb.reset()
        if patch:
            sb.configure(patch)
        env = sb.env(**env_over)
        runs_ = [time_to_exit(argv, env) for _ in range(runs)]
        samples = [r[0] for r in runs_]
        medians.append(statistics.median(samples))
        cpus.append(statistics.median(r[2] for r in runs_))
        print(f"  {label:<34} {fmt(samples)}   our CPU {ms(cpus[-1])}")
    sb.reset()
    env = sb.env()
    runs_ = [time_to_banner(base + ["ws-1"], env, with_cpu=True) for _ in range(runs)]
    full = statistics.median(r[0] for r in runs_)
    cpus.append(statistics.median(r[1] for r in runs_))
    print(f"  {'+ WebSocket dial + sshd banner':<34} median {ms(full)}   (our CPU over the whole run, "
          f"to end of input: {ms(cpus[-1])})")
    labels = ["startup and exit", "first TCP+TLS and verify", "get (reused connection)",
              "exchange (reused connection)", "WebSocket TCP+TLS+upgrade, bridge to sshd, banner"]
    points = medians + [full]
    print("  by difference (wall; our CPU):")
    prev, prev_cpu = 0.0, 0.0
    for label, point, cpu in zip(labels, points, cpus):
        print(f"    {label:<50} {ms(point - prev)}   {ms(cpu - prev_cpu)}")
        prev, prev_cpu = point, cpu

    # The stand-in's own cost (Python), with an independent client.
    ctx = ssl.create_default_context(cafile=sb.ca_file)
    hdr = {"Authorization": "Bearer test-key"}
    fresh, reused = [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        c = http.client.HTTPSConnection("127.0.0.1", sb.ports["api"], context=ctx, timeout=10)
        c.request("POST", "/orvanta/v1beta/workspace-tokens:verifyKey", headers=hdr)
        c.getresponse().read()
        fresh.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        c.request("GET", "/orvanta/v1beta/organizations/org-1/workspaces/ws-1", headers=hdr)
        c.getresponse().read()
        reused.append(time.perf_counter() - t0)
        c.close()
    banner = [ws_banner_time(sb, ctx) for _ in range(runs)]
    print("  the stand-in (and sshd) alone, seen from Python clients (http.client, a raw WebSocket):")
    print(f"    new TCP+TLS connection + one request           {fmt(fresh)}")
    print(f"    one request on a kept-alive connection          {fmt(reused)}")
    print(f"    TCP+TLS+upgrade on /ssh -> first sshd bytes     {fmt(banner)}")


def ws_banner_time(sb, ctx):
    """A bare WebSocket client: TCP, TLS, the upgrade with the workspace
    token, then the first binary frame (sshd's banner, relayed)."""
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", sb.ports["ws"]), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /ssh HTTP/1.1\r\nHost: 127.0.0.1:{sb.ports['ws']}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
                       "Authorization: Bearer ws-token\r\n\r\n").encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
            assert data.startswith(b"HTTP/1.1 101"), data[:100]
            data = data.split(b"\r\n\r\n", 1)[1]
            while b"SSH-2.0-" not in data:
                chunk = s.recv(4096)
                assert chunk, "closed before the banner"
                data += chunk
            took = time.perf_counter() - t0
            mask = os.urandom(4)  # a masked close frame, status 1000
            s.sendall(b"\x88\x82" + mask + bytes(b ^ mask[i] for i, b in enumerate(b"\x03\xe8")))
    return took


def peak_rss_kib(argv, env):
    """Peak RSS through GNU time (a small C parent: wait4's ru_maxrss also
    counts the parent's image that the child carries until its exec, which
    for a Python parent would be some 20 MiB)."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return int(out.stderr.decode().strip().splitlines()[-1])


def bench_startup(binary, runs):
    print(f"\n== 3. Startup: tovane-ssh-proxy --help ({runs} runs)")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    walls, floor = [], []
    for _ in range(runs):
        took, status, _, err = time_to_exit([binary, "--help"], env)
        assert status == 0, err
        walls.append(took)
        floor.append(time_to_exit(["/bin/true"], env)[0])
    print(f"  wall, spawn to reaped   {fmt(walls)}")
    print(f"  /bin/true the same way  {fmt(floor)}")
    print(f"  difference of medians   {ms(statistics.median(walls) - statistics.median(floor))}")
    if not os.access("/usr/bin/time", os.X_OK):
        print("  peak RSS: needs /usr/bin/time (Debian package `time`)")
        return
    rss = [peak_rss_kib([binary, "--help"], env) for _ in range(max(10, runs // 10))]
    true_rss = peak_rss_kib(["/bin/true"], env)
    print(f"  peak RSS (GNU time %M)  median {statistics.median(rss) / 1024:.2f} MiB   max {max(rss) / 1024:.2f} MiB"
          f"   (/bin/true: {true_rss / 1024:.2f} MiB)")


def bench_session(sb, binary, mib):
    print(f"\n== 4. Whole session: {mib} MiB through ssh with the binary as ProxyCommand")
    wrap = os.path.join(HERE, "connect_rusage_wrap.py")
    out = sb.path("rusage.json")
    proxy = (f"/usr/bin/python3 {shlex.quote(wrap)} {shlex.quote(out)} -- {shlex.quote(binary)} "
             f"ssh-proxy --port {sb.ports['ws']} %h")
    size = mib * 1024 * 1024
    for label, remote, stdin in (
            ("download: ssh ws-1 'head -c N /dev/zero'", f"head -c {size} /dev/zero", subprocess.DEVNULL),
            ("upload:   ssh ws-1 'cat > /dev/null' < N", "cat > /dev/null", "zero")):
        argv = sb.ssh_argv("-o", f"ProxyCommand={proxy}", "ws-1", remote)
        t0 = time.perf_counter()
        if stdin == "zero":
            p = subprocess.Popen(argv, env=sb.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            block = bytes(1024 * 1024)
            for _ in range(mib):
                p.stdin.write(block)
            p.stdin.close()
            received = size
        else:
            p = subprocess.Popen(argv, env=sb.env(), stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            received = 0
            for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
                received += len(chunk)
            p.stdout.close()
        _, status, ssh_usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        if status != 0 or received != size:
            print(f"  {label}: failed (status {status}, {received} bytes): {err}")
            continue
        # The wrapper writes its file once the binary has been reaped.
        deadline = time.monotonic() + 10
        while not os.path.exists(out) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(out) as f:
            r = json.load(f)
        os.unlink(out)
        print(f"  {label}")
        print(f"    wall {wall:.2f} s ({mib / wall:.0f} MiB/s end to end)")
        print(f"    tovane-ssh-proxy: CPU {r['user_s'] + r['sys_s']:.2f} s (user {r['user_s']:.2f}, "
              f"sys {r['sys_s']:.2f}), peak RSS {r['maxrss_kib'] / 1024:.1f} MiB, ended by {r['ended']}")
        print(f"    ssh (for scale): CPU {ssh_usage.ru_utime + ssh_usage.ru_stime:.2f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--session-mib", type=int, default=256)
    ap.add_argument("--skip-session", action="store_true")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    os.environ["TOVANE_BINARY"] = binary
    import harness

    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"machine: {os.cpu_count()} CPUs, load average {' '.join(load)}; binary {binary}")
    with harness.Sandbox(label="tovane-bench") as sb:
        bench_connect(sb, binary, args.runs)
        bench_stages(sb, binary, max(20, args.runs // 4))
        bench_startup(binary, args.runs)
        if not args.skip_session:
            bench_session(sb, binary, args.session_mib)
    return 0


if __name__ == "__main__":
    sys.exit(main())
