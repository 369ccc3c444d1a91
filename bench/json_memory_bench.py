#!/usr/bin/python3
"""Memory and CPU of the binary on hostile JSON answers.

Runs the built binary as OpenSSH would (`ssh-proxy <host>`) against a small
HTTP server on loopback that answers one of the REST calls with a body of just
under 16 MiB (the largest successful body the binary reads) made of many small values (or of one value nested as deep as that
allows), and reports the binary's peak RSS and CPU time (GNU time's %M, %U,
%S). A second figure follows a workspace-list walk whose pages keep handing out
new large cursors: the binary's resident memory, sampled while it walks.

Usage: json_memory_bench.py --binary BUILD/tovane-ssh-proxy [--cursor-kib 100] [--walk-seconds 20]
"""

import argparse
import http.server
import json
import os
import subprocess
import tempfile
import threading
import time

BODY_LIMIT = 16 * 1024 * 1024  # the largest successful body the binary reads (ByteLimits::json_body)
ORG = "org-1"
MAX_REQUEST_LINE = 16 * 1024 * 1024


def hostile(kind):
    """A JSON document just under BODY_LIMIT: {"items":[0,0,...]}, [{},{},...],
    or [[[...]]] nested as deep as the limit allows."""
    head, tail = b'{"items":[', b"]}"
    if kind == "nested":
        depth = (BODY_LIMIT - 1 - len(head) - len(tail)) // 2
        return head + b"[" * depth + b"]" * depth + tail
    value = b"0" if kind == "values" else b"{}"
    count = (BODY_LIMIT - 1 - len(head) - len(tail) + 1) // (len(value) + 1)
    body = head + b",".join([value] * count) + tail
    assert len(body) < BODY_LIMIT
    return body


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.hostile_call = None  # "verify", "get", "exchange", "list" or "cursors"
        self.body = b""
        self.cursor_bytes = 0
        self.pages = 0

    def handle_error(self, request, client_address):
        pass  # the walk ends by killing the binary mid-request


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        # As the base class does, without its 64 KiB limit on the request
        # line: the cursor walk sends cursors of 100 KiB and more in the query.
        self.raw_requestline = self.rfile.readline(MAX_REQUEST_LINE)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if self.parse_request():
            getattr(self, "do_" + self.command)()
            self.wfile.flush()

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def call(self):
        path = self.path.split("?")[0]
        if path.endswith(":verifyKey"):
            return "verify"
        if path.endswith(":exchange"):
            return "exchange"
        if path.endswith("/workspaces"):
            return "list"
        return "get"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length:
            self.rfile.read(length)
        self.reply()

    def do_GET(self):
        self.reply()

    def reply(self):
        s, call = self.server, self.call()
        if call == s.hostile_call:
            return self.answer(s.body)
        if call == "list" and s.hostile_call == "cursors":
            s.pages += 1
            cursor = ("%012d" % s.pages).encode() * (s.cursor_bytes // 12)
            return self.answer(b'{"items":[],"nextPageCursor":"' + cursor + b'"}')
        answers = {
            "verify": {"organizationId": ORG},
            "get": {"uri": "127.0.0.1"},
            "list": {"items": [{"id": "ws-1", "uri": "ws.example"}]},
            # A token the stand-in would accept; the tunnel dial then fails on
            # port 1, which ends the run without a session.
            "exchange": {"token": "t"},
        }
        self.answer(json.dumps(answers[call]).encode())


def run(binary, endpoint, host):
    """Runs one connection under GNU time; returns (peak MiB, CPU s, wall s, status)."""
    with tempfile.NamedTemporaryFile("r") as out:
        env = dict(os.environ, TOVANE_API_KEY="k", TOVANE_REMOTE_ENDPOINT=endpoint,
                   TOVANE_ORGANIZATION_ID="")
        for v in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(v, None)
        started = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M %U %S",
                            binary, "ssh-proxy", host, "--port", "1"],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=False)
        wall = time.monotonic() - started
        fields = out.read().split()[-3:]
    kib, user, system = int(fields[0]), float(fields[1]), float(fields[2])
    return kib / 1024, user + system, wall, p.stderr.decode(errors="replace").strip()


def vm_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--cursor-kib", type=int, default=100)
    ap.add_argument("--walk-seconds", type=int, default=20)
    args = ap.parse_args()

    server = Server()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    endpoint = "http://127.0.0.1:%d" % server.server_address[1]

    print("hostile 16 MiB answers (%d bytes)" % (BODY_LIMIT - 1))
    print("%-9s %-8s %10s %8s %8s  %s" % ("call", "values", "peak MiB", "CPU s", "wall s", "report"))
    for kind in ("values", "objects", "nested"):
        server.body = hostile(kind)
        for call in ("verify", "get", "exchange", "list"):
            server.hostile_call = call
            host = "ws.example" if call == "list" else "ws-1"
            peak, cpu, wall, report = run(args.binary, endpoint, host)
            print("%-9s %-8s %10.1f %8.2f %8.2f  %s" % (call, kind, peak, cpu, wall, report[:70]))
    server.body = b""

    print()
    print("list walk with new %d KiB cursors on every page: resident MiB over time" % args.cursor_kib)
    server.hostile_call, server.cursor_bytes, server.pages = "cursors", args.cursor_kib * 1024, 0
    env = dict(os.environ, TOVANE_API_KEY="k", TOVANE_REMOTE_ENDPOINT=endpoint)
    p = subprocess.Popen([args.binary, "ssh-proxy", "ws.example"], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    started = time.monotonic()
    step = max(1, args.walk_seconds // 4)
    try:
        for t in range(step, args.walk_seconds + 1, step):
            time.sleep(max(0.0, started + t - time.monotonic()))
            print("  after %3d s: %7.1f MiB resident, %6d pages" % (t, vm_rss_mib(p.pid), server.pages))
    finally:
        p.kill()
        p.wait()
    server.shutdown()


if __name__ == "__main__":
    main()
