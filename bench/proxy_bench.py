#!/usr/bin/python3
"""The bridge through each kind of proxy: `bridge_bench` (a session's setup,
CPU seconds per GiB each way, peak RSS, the 1-byte round trip) direct, and
through tinyproxy (http://), microsocks (socks5://) and stunnel in front of
tinyproxy (https://, the target's TLS inside the proxy's), all on loopback,
one after another, so that the figures of one run sit side by side.

Usage: bench/proxy_bench.py [--build build/rel] [--kinds direct,http,socks5,https]
Nothing is built: the build directory needs bridge_bench and bridge_peer
(-DTOVANE_BUILD_BENCH=ON). Needs tinyproxy, microsocks, stunnel4 and openssl.
Not a test: it only measures and prints."""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(argv, port, tmp, name):
    out = open(os.path.join(tmp, f"{name}.out"), "wb")
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    out.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if p.poll() is not None:
            sys.exit(f"{name} ended at start")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return p
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{name} does not listen")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--kinds", default="direct,http,socks5,https")
    args = ap.parse_args()
    bench = os.path.join(os.path.abspath(args.build), "bridge_bench")
    if not os.access(bench, os.X_OK):
        sys.exit(f"{bench} is missing: build it with -DTOVANE_BUILD_BENCH=ON")
    procs = []
    with tempfile.TemporaryDirectory(prefix="tovane-proxy-bench-") as tmp:
        try:
            tiny_port, socks_port, tls_port = free_port(), free_port(), free_port()
            conf = os.path.join(tmp, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write(f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\n"
                        "LogLevel Error\n")
            procs.append(start(["tinyproxy", "-d", "-c", conf], tiny_port, tmp, "tinyproxy"))
            procs.append(start(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port)], socks_port, tmp,
                               "microsocks"))
            cert, key = os.path.join(tmp, "proxy.pem"), os.path.join(tmp, "proxy-key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
            sconf = os.path.join(tmp, "stunnel.conf")
            with open(sconf, "w") as f:
                f.write(f"foreground = yes\npid =\ndebug = err\n[proxy]\naccept = 127.0.0.1:{tls_port}\n"
                        f"connect = 127.0.0.1:{tiny_port}\ncert = {cert}\nkey = {key}\n")
            procs.append(start(["stunnel4", sconf], tls_port, tmp, "stunnel"))
            kinds = {
                "direct": [],
                "http": ["--proxy", f"http://127.0.0.1:{tiny_port}"],
                "socks5": ["--proxy", f"socks5://127.0.0.1:{socks_port}"],
                "https": ["--proxy", f"https://127.0.0.1:{tls_port}", "--proxy-ca", cert],
            }
            with open("/proc/loadavg") as f:
                print("load average", " ".join(f.read().split()[:3]), flush=True)
            for kind in args.kinds.split(","):
                print(f"== {kind}", flush=True)
                subprocess.run([bench, *kinds[kind]], check=True)
        finally:
            for p in procs:
                p.terminate()
                p.wait()


if __name__ == "__main__":
    main()
