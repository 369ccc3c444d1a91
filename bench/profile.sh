#!/usr/bin/env bash
# Profile of tovane-ssh-proxy against bridge_peer on loopback, with Debian's
# linux-perf (software events and tracepoints; this VM has no hardware
# counters): system calls and thread switches per message (perf stat), where
# the CPU goes (perf record with DWARF call graphs, sorted into our stages by
# bench/perf_buckets.py, and the top symbols), for
#   1. an upload of MIB MiB (dd into standard input, the peer drops it),
#   2. a download of MIB MiB (the peer sends 64 KiB messages, cat drains),
#   3. the start-up of one connection, 20 runs, no input (verify, get,
#      exchange, dial, close), and --help,
# plus the dynamic loader's own statistics (LD_DEBUG=statistics).
# The trust store is the system bundle with the peer's CA appended, as in
# compare_bench.py: SSL_CERT_FILE, which is read whole (trust_bench measures
# the default, the hashed directory searched by subject). Must run as root
# (or with perf_event_paranoid <= -1).
#
# Usage: bench/profile.sh [BUILD_DIR] [OUT_DIR]   (MIB=1024 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
out=${2:-$(mktemp -d /tmp/tovane-profile-XXXXXX)}
mkdir -p "$out"
mib=${MIB:-1024}
bytes=$((mib * 1024 * 1024))
command -v perf >/dev/null || { echo "profile.sh: needs perf (Debian package linux-perf)" >&2; exit 1; }

ninja -C "$build" -j2 tovane-ssh-proxy bridge_peer >/dev/null
"$build/bridge_peer" >"$out/peer.out" 2>"$out/peer.log" &
peer_pid=$!
hold=$out/hold.fifo
cleanup() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  [ -n "${ca:-}" ] && rm -f "$ca"
  rm -f "$hold"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$out/peer.out" ] && break; sleep 0.05; done
read -r port _ ca <"$out/peer.out"
cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$out/trust.pem" 2>/dev/null || cp "$ca" "$out/trust.pem"
export SSL_CERT_FILE=$out/trust.pem TOVANE_API_KEY=bench-key TOVANE_REMOTE_ENDPOINT=https://127.0.0.1:$port
unset TOVANE_ORGANIZATION_ID HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
bin=$build/tovane-ssh-proxy
args=(ssh-proxy --port "$port")
buckets=$root/bench/perf_buckets.py

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); output in $out"

sys=syscalls:sys_enter_
io_events=task-clock,context-switches,cpu-migrations,page-faults,${sys}read,${sys}write,${sys}sendto,${sys}recvfrom,${sys}poll,${sys}futex,${sys}getpid
# Counts per unit, from perf stat's CSV output.
per_unit() {  # stat-file units label
  awk -F, -v n="$2" -v label="$3" '
    $3 != "" && $1 ~ /^[0-9.]+$/ {
      name = $3; sub(/^syscalls:sys_enter_/, "", name)
      if (name == "task-clock") printf "  %-18s %10.2f ms\n", name, $1
      else printf "  %-18s %10d   %6.2f %s\n", name, $1, $1 / n, label
    }' "$1"
}
top_symbols() {  # perf.data
  perf report -i "$1" --no-children --sort dso,sym -g none --stdio 2>/dev/null | grep '%' | head -"${2:-20}" |
    cut -c1-120 || true  # head ends perf early
}

echo
echo "== 1. upload $mib MiB: dd | tovane-ssh-proxy (peer sink)"
dd if=/dev/zero bs=1M count="$mib" status=none |
  perf stat -x, -e "$io_events" -o "$out/up.stat" -- "$bin" "${args[@]}" sink
per_unit "$out/up.stat" $((bytes / 32768)) "per 32 KiB read"
dd if=/dev/zero bs=1M count="$mib" status=none |
  perf record -q -F 999 -e cpu-clock --call-graph dwarf,32768 -o "$out/up.data" -- "$bin" "${args[@]}" sink
echo " by stage:"
perf script -i "$out/up.data" -F comm,ip,sym,dso 2>/dev/null | "$buckets" bridge
echo " top symbols:"
top_symbols "$out/up.data"

echo
echo "== 2. download $mib MiB: tovane-ssh-proxy | cat (peer source, 64 KiB messages)"
mkfifo "$hold"
exec 3<>"$hold"  # standard input that stays open and silent
perf stat -x, -e "$io_events" -o "$out/down.stat" -- "$bin" "${args[@]}" "source-$bytes" <&3 | cat >/dev/null
per_unit "$out/down.stat" $((bytes / 65536)) "per 64 KiB message"
perf record -q -F 999 -e cpu-clock --call-graph dwarf,32768 -o "$out/down.data" -- \
  "$bin" "${args[@]}" "source-$bytes" <&3 | cat >/dev/null
exec 3>&-
echo " by stage:"
perf script -i "$out/down.data" -F comm,ip,sym,dso 2>/dev/null | "$buckets" bridge
echo " top symbols:"
top_symbols "$out/down.data"

echo
echo "== 3. start-up: one connection, no input (20 runs)"
start_events=task-clock,context-switches,page-faults,${sys}openat,${sys}mmap,${sys}mprotect,${sys}read,${sys}clone3
perf stat -r 20 -x, -e "$start_events" -o "$out/start.stat" -- "$bin" "${args[@]}" echo </dev/null
per_unit "$out/start.stat" 1 "per run"
# shellcheck disable=SC2016  # the loop's words expand in that shell
perf record -q -F 4999 -e cpu-clock --call-graph dwarf,65528 -o "$out/start.data" -- \
  sh -c 'for i in $(seq 20); do "$0" "$@" </dev/null; done' "$bin" "${args[@]}" echo
echo " by stage (ms per run are inflated by the sampling itself; compare shares):"
perf script -i "$out/start.data" --comm tovane-ssh-prox -F comm,ip,sym,dso 2>/dev/null |
  "$buckets" startup --hz 4999 --runs 20
echo " by library:"
perf report -i "$out/start.data" --no-children --sort comm,dso -g none --stdio 2>/dev/null |
  grep 'tovane-ssh-prox' | head -12 || true
echo " top symbols:"
top_symbols "$out/start.data" 25
echo " --help and /bin/true (100 runs each):"
for cmd in "$bin --help" /bin/true; do
  # shellcheck disable=SC2086
  perf stat -r 100 -x, -e task-clock,page-faults -o "$out/help.stat" -- $cmd >/dev/null
  echo "  $cmd:"
  per_unit "$out/help.stat" 1 "per run"
done
echo " dynamic loader before main (LD_DEBUG=statistics):"
LD_DEBUG=statistics "$bin" --help 2>&1 >/dev/null | sed -n 's/^ *[0-9]*: *//p' | grep -v '^$' | sed 's/^/  /'
