#!/usr/bin/env bash
# Time from the start of a TCP dial to connected, for a name whose IPv6
# address is black-holed while its IPv4 address works (a broken IPv6
# network). Builds `dial_bench`, makes two network namespaces joined by a
# veth pair (the far one has no address and drops what reaches it), maps
# v6-dead.test to fd00::2 (through the far side) and 127.0.0.1 in the near
# one's hosts file, listens on 127.0.0.1 there and dials RUNS times under
# `ip netns exec`. Everything is removed again on every way out. Root only.
#
# Usage: bench/dual_stack_dial.sh [--build DIR] [RUNS]   (default build/release, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
runs=${1:-5}
port=8022
near=tovane-bench-$$-near
far=tovane-bench-$$-far
far_mac=02:00:00:00:00:02

[ "$(id -u)" -eq 0 ] || { echo "dual_stack_dial.sh: needs root (network namespaces)" >&2; exit 1; }
# A build folder is brought up to date; a bare folder holding a dial_bench (say, one built
# from an earlier commit, for the figures before a change) is used as it is.
if [ -f "$build/build.ninja" ]; then CCACHE_BASEDIR=$(pwd) ninja -C "$build" -j2 dial_bench >/dev/null; fi

listener=
listener_out=$(mktemp)
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; fi
  rm -f "$listener_out"
  ip netns delete "$near" 2>/dev/null || true
  ip netns delete "$far" 2>/dev/null || true
  rm -rf "/etc/netns/$near"
  rmdir /etc/netns 2>/dev/null || true  # only when no one else has a namespace folder there
}
trap cleanup EXIT

ip netns add "$near"
ip netns add "$far"
ip -n "$near" link add near type veth peer name far netns "$far"
ip -n "$far" link set far address "$far_mac"
ip -n "$far" link set far up
ip -n "$near" link set lo up
ip -n "$near" link set near up
ip -n "$near" address add fd00::1/64 dev near nodad
ip -n "$near" neigh add fd00::2 lladdr "$far_mac" dev near nud permanent
mkdir -p "/etc/netns/$near"
printf '127.0.0.1 localhost\nfd00::2 v6-dead.test\n127.0.0.1 v6-dead.test\n' >"/etc/netns/$near/hosts"

ip netns exec "$near" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
print("ready", flush=True)
while True:
    s.accept()[0].close()
' "$port" >"$listener_out" &
listener=$!
until grep -q ready "$listener_out"; do
  kill -0 "$listener" || { echo "dual_stack_dial.sh: the listener did not start" >&2; exit 1; }
  sleep 0.05
done

# getaddrinfo as the dial calls it (getent would add AI_ADDRCONFIG and drop IPv4 here).
ip netns exec "$near" /usr/bin/python3 -c '
import socket
print("resolver order:", " ".join(a[4][0] for a in socket.getaddrinfo("v6-dead.test", 0, type=socket.SOCK_STREAM)))'
echo "dials of v6-dead.test:$port ($runs):"
ip netns exec "$near" "$build/dial_bench" v6-dead.test "$port" "$runs" || true
