#!/usr/bin/python3
"""Slow uplink with keep-alive pings: the built binary uploads as fast as its
standard input allows to the stand-in's `slow_sink`, which reads at a fixed
rate and pings once a second. Each run should end with status 0, every byte
delivered and the normal close 1000; the figures are the runs that did not,
and how long the pongs took to reach the peer (behind the upload's backlog).

Usage: bench/slow_uplink.py --binary BUILD/tovane-ssh-proxy [--runs 3]
                            [--rate 200000] [--ping-every 1] [--bytes 6000000]
Not a test: it only measures and prints."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "tests", "peers", "sandbox_standin.py")


class Standin:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="slow-uplink-")
        self.log = open(os.path.join(self.dir, "standin.log"), "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-I", STANDIN, "--state-dir", self.dir, "--exit-on-stdin-eof",
             "--no-parent-death-signal"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.ports = json.loads(self.proc.stdout.readline())

    def control(self, method, path, body=None):
        data = None if method == "GET" else json.dumps(body or {}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports['control']}{path}",
                                     data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def one_run(standin, args):
    standin.control("POST", "/reset")
    standin.control("POST", "/config", {"ws": {"scenario": "slow_sink", "rate": args.rate,
                                               "ping_every": args.ping_every}})
    env = dict(os.environ, TOVANE_API_KEY="test-key", SSL_CERT_FILE=os.path.join(standin.dir, "ca.pem"),
               TOVANE_REMOTE_ENDPOINT=f"https://127.0.0.1:{standin.ports['api']}")
    started = time.monotonic()
    p = subprocess.Popen([args.binary, "ssh-proxy", "--port", str(standin.ports["ws"]), "ws-1"],
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)

    def feed():
        chunk = b"u" * 65536
        left = args.bytes
        try:
            while left > 0:
                n = min(left, len(chunk))
                p.stdin.write(chunk[:n])
                left -= n
            p.stdin.close()
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    err = p.stderr.read().decode(errors="replace").strip()
    status = p.wait()
    feeder.join()
    took = time.monotonic() - started
    for _ in range(100):  # the stand-in finishes its log entry
        entries = standin.control("GET", "/log")["ws"]
        if entries and entries[-1]["ended"]:
            break
        time.sleep(0.05)
    e = entries[-1]
    ok = status == 0 and e["bytes_received"] == args.bytes and e["close_code"] == 1000
    print(f"status {status}  {took:5.1f} s  received {e['bytes_received']}/{args.bytes}  "
          f"pings {e.get('pings_sent')}  pongs {len(e['pongs'])}  close {e['close_code']}"
          f"{'' if ok else '  FAILED'}{'  ' + err if err else ''}", flush=True)
    return ok, e.get("pong_delays") or []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rate", type=float, default=200000, help="peer's read rate, bytes/s")
    ap.add_argument("--ping-every", type=float, default=1.0, help="seconds between pings")
    ap.add_argument("--bytes", type=int, default=6000000, help="bytes uploaded per run")
    args = ap.parse_args()
    standin = Standin()
    failures, delays = 0, []
    try:
        for _ in range(args.runs):
            ok, d = one_run(standin, args)
            failures += not ok
            delays += d
    finally:
        standin.stop()
    print(f"{args.runs} runs, {failures} failed")
    if delays:
        print(f"pong delay at the peer: median {statistics.median(delays):.2f} s, "
              f"max {max(delays):.2f} s ({len(delays)} pongs)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
