#!/usr/bin/python3
"""The demo's running part (scripts/demo builds the binary, then runs this).

Starts on 127.0.0.1 a throwaway sshd and the sandbox stand-in, connects the
real OpenSSH client through tovane-ssh-proxy once by workspace ID and once by
host name, and tells what happened. Everything it starts lives in one
temporary directory and is removed at the end, also on Ctrl-C; with --keep,
sshd and the stand-in stay up for trying scp, sftp and rsync by hand, and
$DEMO/stop ends them."""

import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("TOVANE_SOURCE_DIR", ROOT)

REMOTE_COMMAND = 'echo "host: $(hostname)"; echo "user: $(whoami)"; echo "SSH_CONNECTION: $SSH_CONNECTION"'
# The stand-in's workspace URI (its host name) must lead to the stand-in, so
# ws-1's is 127.0.0.1. ws-2 is never connected to: it makes the search by
# host name walk a list rather than find its only item.
WORKSPACES = [
    {"id": "ws-2", "uri": "ws-2.sandbox.invalid"},
    {"id": "ws-1", "uri": "127.0.0.1"},
]
PROGRAM = "tovane-ssh-proxy"
# What a user would put in ~/.ssh/config for the real service. Multiplexing
# shares one connection, and so one proxy run, among many ssh, scp and rsync
# runs; the demo's kept configuration shows it working through the proxy.
REAL_CONFIG = [
    "Host *.sandbox.tovane.dev",
    f"    ProxyCommand {PROGRAM} ssh-proxy %h",
    "    # optional: one connection for every ssh, scp, sftp and rsync run within 10 minutes",
    "    ControlMaster auto",
    "    ControlPath ~/.ssh/control-%C",
    "    ControlPersist 10m",
]


PURPOSE = {
    "verify": "check the API key; its organization",
    "get": "the workspace's URI, by ID",
    "list": "find the workspace by its URI",
    "exchange": "trade the key for a workspace token",
}
# When its session is over, ssh sends sshd its goodbye through the tunnel,
# closes the proxy's input and at once stops it with SIGHUP. Whether the
# proxy's close frame, the stand-in's (sshd hung up) or neither gets out
# first is a race that each run decides anew, so the demo does not report
# the winner: any of the three is the normal end of an ssh session.
NORMAL_ENDS = ("client", "server", "drop")
ENDED_WITH_SSH = "ended with the ssh session (ssh, once done, closes the tunnel and stops the proxy)"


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
        print(f"              {how_it_ended(w)}")


def how_it_ended(w):
    """One line that is the same for every normal end; anything else shown as it was."""
    odd = []
    if w.get("closed_by") not in NORMAL_ENDS:
        odd.append(f"closed by {w.get('closed_by')}")
    if w.get("close_code") not in (None, 1000):
        odd.append(f"the proxy closed with {w['close_code']} {w.get('close_reason', '')!r}")
    server_close = w.get("server_close") or {}
    if server_close.get("code", 1000) != 1000:
        odd.append(f"the stand-in closed with {server_close['code']} {server_close.get('reason', '')!r}")
    odd += w.get("client_errors", [])
    return "; ".join(odd) if odd else ENDED_WITH_SSH


def connect(sb, step, host, what):
    print()
    print(bold(f"{step}) ssh {host}") + f"   {what[0]}")
    for line in what[1:]:
        print(f"   {line}")
    print(f"   $ ssh -F $DEMO/ssh_config {host} {shlex.quote(REMOTE_COMMAND)}")
    sb.control("POST", "/log/clear")
    started = time.monotonic()
    p = sb.ssh(host, REMOTE_COMMAND, timeout=60)
    took = time.monotonic() - started
    for line in p.stdout.decode(errors="replace").splitlines():
        print(f"   | {line}")
    for line in p.stderr.decode(errors="replace").splitlines():
        print(f"   ! {line}")
    print(f"   exit status {p.returncode} after {took:.2f} s; SSH_CONNECTION is what sshd saw: the stand-in's relay")
    if p.returncode != 0:
        raise SystemExit(f"demo: ssh {host} failed")
    show_calls(sb)


STOP_SCRIPT = """#!/bin/sh
# Stops the sshd and the stand-in that scripts/demo --keep left running, and
# removes this directory. A process is stopped only while its command line
# still names this directory: its ID may belong to another one by now.
dir={dir}
ours() {{ tr '\\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$dir/"; }}
for pid in {pids}; do
  if ours "$pid"; then
    pkill -TERM -P "$pid" 2>/dev/null  # sshd's open connections
    kill -TERM "$pid" 2>/dev/null
  fi
done
tries=0
while [ $tries -lt 50 ]; do
  left=0
  for pid in {pids}; do ours "$pid" && left=1; done
  [ $left -eq 0 ] && break
  sleep 0.1
  tries=$((tries + 1))
done
rm -rf -- "$dir"
echo "demo: sshd and the stand-in stopped, $dir removed"
"""


def installed_program():
    """The program on PATH (the package's /usr/bin/tovane-ssh-proxy), if any."""
    return shutil.which(PROGRAM)


def kept_config_line(line, sb, proxy):
    """A line of the tests' ssh configuration as the kept one has it: the
    proxy with the demo's environment, and multiplexing on, as users have it."""
    key = line.strip().split(" ", 1)[0]
    if key == "ProxyCommand":
        return [f"    ProxyCommand {proxy}"]
    if key == "ControlMaster":
        return ["    ControlMaster auto"]
    if key == "ControlPath":
        return [f"    ControlPath {sb.path('control-%C')}", "    ControlPersist 60"]
    return [line]


def keep(sb, binary):
    """Leaves sshd and the stand-in running with an ssh configuration that
    needs no environment, writes $DEMO/stop, and returns what to print."""
    import harness  # already loaded by main()

    env = " ".join(f"{k}={shlex.quote(v)}" for k, v in (
        ("TOVANE_API_KEY", harness.API_KEY), ("TOVANE_REMOTE_ENDPOINT", sb.endpoint),
        ("SSL_CERT_FILE", sb.ca_file)))
    installed = installed_program()
    program = PROGRAM if installed else shlex.quote(binary)
    # A proxy from the caller's environment would be asked for 127.0.0.1.
    proxy = f"env -u HTTPS_PROXY -u https_proxy {env} {program} ssh-proxy --port {sb.ports['ws']} %h"
    with open(sb.ssh_config) as f:
        lines = [out for line in f.read().splitlines() for out in kept_config_line(line, sb, proxy)]
    with open(sb.ssh_config, "w") as f:
        f.write("\n".join(lines) + "\n")
    demo, config = sb.dir, shlex.quote(sb.ssh_config)
    stop = sb.path("stop")
    sshd_port, ports = sb.sshd_port, sb.ports
    pids = sb.release()
    with open(stop, "w") as f:
        f.write(STOP_SCRIPT.format(dir=shlex.quote(demo), pids=" ".join(map(str, pids))))
    os.chmod(stop, 0o755)
    copies = shlex.quote(os.path.join(demo, "copies"))
    return [
        bold("Kept running") + f": sshd on 127.0.0.1:{sshd_port}, the stand-in on https://127.0.0.1:"
        f"{ports['api']} (REST) and wss://127.0.0.1:{ports['ws']}/ssh",
        f"(pids {pids[0]} and {pids[1]}). The ssh configuration, {config}, runs "
        + (f"the installed {installed}:" if installed else "the program just built (not installed):"),
        "",
        *("    " + line for line in lines),
        "",
        "Try by hand, through the proxy every time (ws-1 is a workspace ID; 127.0.0.1 is its host name).",
        "The first ssh opens one connection that the others share for 60 s after the last one ends:",
        "",
        f"    ssh -F {config} ws-1",
        f"    ssh -F {config} -O check ws-1      # the shared connection (\"Master running\")",
        f"    scp -F {config} {shlex.quote(os.path.join(ROOT, 'README.md'))} ws-1:{copies}/",
        f"    sftp -F {config} ws-1",
        f"    rsync -av -e {shlex.quote('ssh -F ' + config)} {shlex.quote(os.path.join(ROOT, 'scripts'))}/ "
        f"127.0.0.1:{copies}/scripts/",
        "",
        "Stop them and remove everything the demo made:",
        "",
        f"    {shlex.quote(stop)}",
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--interactive", action="store_true")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    os.environ["TOVANE_BINARY"] = os.path.abspath(args.binary)

    import harness  # reads TOVANE_BINARY

    # Ctrl-C arrives as KeyboardInterrupt; make a hang-up or terminate unwind
    # through the same clean-up.
    def leave(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)

    kept = None
    with harness.Sandbox(workspaces=WORKSPACES, page_size=100, known_hosts="accept-new",
                         label="tovane-demo", detachable=args.keep) as sb:
        print(bold("Started on 127.0.0.1") + f"   (everything in $DEMO = {sb.dir})")
        print(f"   sshd        port {sb.sshd_port}, throwaway host key, logs in as {sb.user} with a throwaway key")
        print(f"   stand-in    of the service: REST API {sb.endpoint}, and the workspaces' endpoint")
        print(f"               wss://127.0.0.1:{sb.ports['ws']}/ssh, which relays to that sshd")
        print("   workspaces  ws-1, host name 127.0.0.1 (where a real one has myworkspace.sandbox.tovane.dev);")
        print("               ws-2, host name ws-2.sandbox.invalid, never connected to: it is there so that")
        print("               finding ws-1 by host name searches a list")
        print(f"   ssh_config  $DEMO/ssh_config: Host *, ProxyCommand {sb.proxy_command()}")
        print("               (the program just built, --port: the stand-in's), run with TOVANE_API_KEY=test-key")
        print(f"               TOVANE_REMOTE_ENDPOINT={sb.endpoint} SSL_CERT_FILE=$DEMO/standin/ca.pem")
        print("   Below: $ is the command, | what the remote command printed, ! ssh's standard error.")

        connect(sb, 1, "ws-1", ["by workspace ID: the proxy reads the workspace by its ID"])
        connect(sb, 2, "127.0.0.1", [
            "by host name: through the proxy too, like every host of the configuration; the",
            "proxy finds the workspace whose host name is 127.0.0.1 (ws-1) in the workspace list"])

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
        if args.keep:
            os.makedirs(sb.path("copies"))
            kept = keep(sb, args.binary)

    print()
    installed = installed_program()
    if installed:
        print(bold("For the real service") + f": {PROGRAM} is installed ({installed}); set TOVANE_API_KEY")
    else:
        print(bold("For the real service") + f": install {PROGRAM} (README.md, Installing), set TOVANE_API_KEY")
    print("(an API key, or the SSO token from signing in with tovane), and add to ~/.ssh/config:")
    print()
    for line in REAL_CONFIG:
        print("    " + line)
    print()
    if kept:
        print("\n".join(kept))
    else:
        print("Demo processes stopped and $DEMO removed.")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\ndemo: interrupted; everything it started is stopped and removed.", file=sys.stderr)
        sys.exit(130)
