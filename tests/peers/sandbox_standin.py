#!/usr/bin/python3
"""Loopback stand-in for the hosted service (REST API and the sandbox's /ssh
WebSocket endpoint) that the tests and the demo run against.

Usage: sandbox_standin.py --state-dir DIR [--config FILE] [--exit-on-stdin-eof]
                          [--no-parent-death-signal]
See README.md beside this file."""

import argparse
import asyncio
import ctypes
import json
import os
import signal
import sys
import threading

# Keep the source tree clean: no __pycache__ beside the package.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import certs, server  # noqa: E402
from standin.config import ConfigError  # noqa: E402
from standin.state import State  # noqa: E402

PR_SET_PDEATHSIG = 1
SHUTDOWN_GRACE_SECONDS = 2.0


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--state-dir", required=True)
    p.add_argument("--config")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    p.add_argument("--server-name", action="append", default=[],
                   help="another DNS name in the server certificate (repeatable)")
    p.add_argument("--no-parent-death-signal", action="store_true",
                   help="do not stop when the parent thread ends (use with --exit-on-stdin-eof)")
    return p.parse_args()


def die_with_parent():
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:  # the parent died before the request took hold
        sys.exit(0)


def watch_stdin(loop, stop):
    def run():
        # Raw reads: a daemon thread blocked inside the buffered reader would
        # hold its lock while the interpreter shuts down.
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        loop.call_soon_threadsafe(stop.set)
    threading.Thread(target=run, daemon=True).start()


async def main(args):
    try:
        start_config = server.load_config(args.config)
    except (OSError, ValueError, ConfigError) as e:
        print(f"sandbox_standin: bad configuration: {e}", file=sys.stderr)
        return 2
    state = State(start_config)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, state.stop.set)
    if args.exit_on_stdin_eof:
        watch_stdin(loop, state.stop)
    os.makedirs(args.state_dir, exist_ok=True)
    cert_path, key_path = certs.make_certificates(args.state_dir, args.server_name)
    servers = await server.start_listeners(state, cert_path, key_path)
    ports = {name: s.sockets[0].getsockname()[1] for name, s in servers.items()}
    server.write_ports(args.state_dir, ports)
    print(json.dumps(ports), flush=True)
    await state.stop.wait()
    for s in servers.values():
        s.close()
    for t in list(state.tasks):
        t.cancel()
    if state.tasks:
        await asyncio.wait(list(state.tasks), timeout=SHUTDOWN_GRACE_SECONDS)
    return 0


if __name__ == "__main__":
    arguments = parse_args()
    if not arguments.no_parent_death_signal:
        die_with_parent()
    status = asyncio.run(main(arguments))
    sys.stdout.flush()
    sys.stderr.flush()
    # Skip interpreter teardown: the stdin watcher thread may still be blocked.
    os._exit(status)
