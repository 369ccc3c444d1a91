#!/usr/bin/python3
"""How long the REST calls take to bring a large workspace list page over
HTTP/2 on a link with some delay: what the HTTP/2 receive window must not
slow down. Each build given is run as OpenSSH would (`ssh-proxy <host>`)
against the stand-in behind nginx (HTTP/2), through a relay on loopback that
holds every chunk for a fixed time in each direction. The host is the last
item of one page of `--items` workspaces, so the run verifies the key, reads
the whole page, trades the key for a token and stops at the tunnel's dial
(its host does not resolve); the figure is the run's wall time, builds
interleaved.

Usage: bench/list_page_bench.py --binary A [--binary B ...] [--items 1000]
                                [--delay-ms 25] [--runs 9]
Not a test: it only measures and prints."""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
STANDIN = os.path.join(ROOT, "tests", "peers", "sandbox_standin.py")
NGINX_CONF = os.path.join(ROOT, "tests", "support", "nginx.conf.in")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay(threading.Thread):
    """Loopback TCP relay to `port` that delivers each chunk `delay` seconds
    after it came, in each direction, in order: a link with that one-way
    delay and no bandwidth limit."""

    def __init__(self, port, delay):
        super().__init__(daemon=True)
        self.target, self.delay = port, delay
        self.port = free_port()
        self.ready = threading.Event()

    def run(self):
        asyncio.run(self._main())

    async def _pipe(self, reader, writer):
        loop = asyncio.get_running_loop()
        try:
            while data := await reader.read(65536):
                loop.call_later(self.delay, writer.write, data)
        finally:
            loop.call_later(self.delay, writer.close)

    async def _serve(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)
        await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer),
                             return_exceptions=True)

    async def _main(self):
        server = await asyncio.start_server(self._serve, "127.0.0.1", self.port)
        self.ready.set()
        async with server:
            await server.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", action="append", required=True)
    ap.add_argument("--items", type=int, default=1000)
    ap.add_argument("--delay-ms", type=float, default=25)
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="list-page-bench-")
    procs = []
    try:
        workspaces = [{"id": f"ws-{i}", "uri": f"workspace-{i:05d}.sandbox.invalid",
                       "labels": {"team": "x" * 64}} for i in range(args.items)]
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"workspaces": workspaces, "page_size": args.items}, f)
        standin = subprocess.Popen(
            ["/usr/bin/python3", "-I", STANDIN, "--state-dir", os.path.join(tmp, "standin"),
             "--config", config, "--exit-on-stdin-eof", "--no-parent-death-signal"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(standin)
        ports = json.loads(standin.stdout.readline())
        nginx_dir = os.path.join(tmp, "nginx")
        os.mkdir(nginx_dir)
        nginx_port = free_port()
        with open(NGINX_CONF) as f:
            text = f.read()
        for name, value in (("@DIR@", nginx_dir), ("@PORT@", str(nginx_port)),
                            ("@STATE@", os.path.join(tmp, "standin")),
                            ("@UPSTREAM_PORT@", str(ports["plain_api"]))):
            text = text.replace(name, value)
        with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
            f.write(text)
        procs.append(subprocess.Popen(
            ["/usr/sbin/nginx", "-p", nginx_dir + "/", "-e", os.path.join(nginx_dir, "error.log"),
             "-c", os.path.join(nginx_dir, "nginx.conf")], stdin=subprocess.DEVNULL))
        relay = Relay(nginx_port, args.delay_ms / 1000)
        relay.start()
        relay.ready.wait()
        time.sleep(0.5)  # nginx's start; a failed run below would show it
        env = dict(os.environ, TOVANE_API_KEY="test-key",
                   TOVANE_REMOTE_ENDPOINT=f"https://localhost:{relay.port}",
                   SSL_CERT_FILE=os.path.join(tmp, "standin", "ca.pem"))
        for v in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"):
            env.pop(v, None)
        host = workspaces[-1]["uri"]
        times = {b: [] for b in args.binary}
        for _ in range(args.runs):
            for b in args.binary:
                start = time.monotonic()
                p = subprocess.run([b, "ssh-proxy", host], env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
                times[b].append(time.monotonic() - start)
                if b"websocket dial" not in p.stderr:
                    sys.exit(f"{b}: the run did not reach the tunnel: {p.stderr.decode()}")
        print(f"one page of {args.items} workspaces, {args.delay_ms} ms each way, "
              f"{args.runs} runs each (wall time: min / median / max)")
        for b, t in times.items():
            print(f"  {b}: {min(t) * 1000:.0f} / {statistics.median(t) * 1000:.0f} / "
                  f"{max(t) * 1000:.0f} ms")
    finally:
        for p in procs:
            if p is standin:
                p.stdin.close()
            p.terminate()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
