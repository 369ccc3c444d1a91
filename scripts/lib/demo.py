#!/usr/bin/python3
"""The demo's running part (scripts/demo builds the binary, then runs this).

Starts on 127.0.0.1 a throwaway sshd and the sandbox stand-in, connects the
real OpenSSH client through tovane-ssh-proxy once by workspace ID and once by
host name, and tells what happened. Everything it starts lives in one
temporary directory and is removed at the end, also on Ctrl-C."""

import argparse
import os
import shlex
import signal
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TOVANE_SOURCE_DIR", ROOT)

REMOTE_COMMAND = 'echo "host: $(hostname)"; echo "user: $(whoami)"; echo "SSH_CONNECTION: $SSH_CONNECTION"'
WORKSPACES = [
    {"id": "ws-1", "uri": "127.0.0.1"},
    {"id": "ws-2", "uri": "ws-2.sandbox.invalid"},
]


PURPOSE = {
    "verify": "check the API key; its organization",
    "get": "the workspace's URI, by ID",
    "list": "find the workspace by its URI",
    "exchange": "trade the key for a workspace token",
}
ENDED = {
    "client": "closed by the proxy",
    "server": "closed by the sandbox",
    "drop": "ended without a close frame (ssh, once done, stops its ProxyCommand with SIGHUP)",
}


def bold(text):
    return f"\033[1m{text}\033[0m" if sys.stdout.isatty() else text


def size(n):
    return f"{n} B" if n < 1024 else f"{n / 1024:.1f} KiB"


def show_calls(sb):
    log = sb.wait_ws_ended(1)
    conns = {e["conn"] for e in log["rest"]}
    print("   REST calls the stand-in saw:")
    for e in log["rest"]:
        print(f"     {e['method']:<4} {e['target']:<58} {PURPOSE.get(e['endpoint'], '')}")
    print(f"     ({len(log['rest'])} calls over {len(conns)} TLS connection{'s' if len(conns) != 1 else ''}, "
          f"each with Authorization: Bearer <TOVANE_API_KEY>)")
    for w in log["ws"]:
        print(f"   WebSocket: GET {w['target']} -> {w['handshake_status']} with the workspace token; "
              f"{size(w['bytes_received'])} up, {size(w['bytes_sent'])} down;")
        print(f"              {ENDED.get(w['closed_by'], w['closed_by'])}")


def connect(sb, step, host, what):
    print()
    print(bold(f"{step}) ssh {host}   ({what})"))
    print(f"   $ ssh -F $DEMO/ssh_config {host} {shlex.quote(REMOTE_COMMAND)}")
    sb.control("POST", "/log/clear")
    started = time.monotonic()
    p = sb.ssh(host, REMOTE_COMMAND, timeout=60)
    took = time.monotonic() - started
    for line in p.stdout.decode(errors="replace").splitlines():
        print(f"   | {line}")
    for line in p.stderr.decode(errors="replace").splitlines():
        print(f"   ! {line}")
    print(f"   exit status {p.returncode} after {took:.2f} s")
    if p.returncode != 0:
        raise SystemExit(f"demo: ssh {host} failed")
    show_calls(sb)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--interactive", action="store_true")
    args = ap.parse_args()
    os.environ["TOVANE_BINARY"] = os.path.abspath(args.binary)

    import harness  # reads TOVANE_BINARY

    # Ctrl-C arrives as KeyboardInterrupt; make a hang-up or terminate unwind
    # through the same clean-up.
    def leave(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)

    with harness.Sandbox(workspaces=WORKSPACES, page_size=100, known_hosts="accept-new",
                         label="tovane-demo") as sb:
        print(bold("Started on 127.0.0.1") + f"   (everything in $DEMO = {sb.dir})")
        print(f"   sshd      port {sb.sshd_port}, throwaway host key, logs in as {sb.user} with a throwaway key")
        print(f"   stand-in  REST API {sb.endpoint}, sandbox endpoint wss://127.0.0.1:{sb.ports['ws']}/ssh "
              f"(relays to that sshd)")
        print("   workspaces " + ", ".join(f"{w['id']} -> {w['uri']}" for w in WORKSPACES))
        print("   ssh runs the proxy with: TOVANE_API_KEY=test-key "
              f"TOVANE_REMOTE_ENDPOINT={sb.endpoint} SSL_CERT_FILE=$DEMO/standin/ca.pem")
        print(f"   ProxyCommand {sb.proxy_command()}")

        connect(sb, 1, "ws-1", "a workspace ID: looked up by ID")
        connect(sb, 2, "127.0.0.1", "a host name: found in the workspace list by its URI")

        print()
        print(bold("What happened:") + " each time ssh started tovane-ssh-proxy, which verified the API key,")
        print("   resolved the workspace, exchanged the key for a workspace token, opened a TLS WebSocket")
        print("   to the workspace's /ssh endpoint and relayed ssh's bytes to the sshd behind it.")

        if args.interactive:
            if sys.stdin.isatty() and sys.stdout.isatty():
                print()
                print(bold("Opening a shell on ws-1 through the proxy") + " (type exit to leave)")
                subprocess.run(sb.ssh_argv("ws-1"), env=sb.env())
            else:
                print()
                print("--interactive needs a terminal; skipping the shell.")

    print()
    print(bold("For the real service") + ": put tovane-ssh-proxy on your PATH, set TOVANE_API_KEY, and add to")
    print("~/.ssh/config:")
    print()
    print("    Host *.sandbox.tovane.dev")
    print("        ProxyCommand tovane-ssh-proxy ssh-proxy %h")
    print()
    print("Demo processes stopped and $DEMO removed.")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\ndemo: interrupted; everything it started is stopped and removed.", file=sys.stderr)
        sys.exit(130)
