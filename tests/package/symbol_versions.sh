#!/usr/bin/env bash
# The oldest systems the program runs on, read from the built program itself:
# every symbol version it asks of a shared library must be one that the
# oldest release the README names has. The dynamic loader refuses to start a
# program that needs a newer one ("version `GLIBC_2.36' not found"), however
# little it uses it, so one stray symbol shuts a whole release out.
#
# The versions come from `objdump -p` (the version references the loader
# checks) and `objdump -T` (the symbols, which name the culprit).
#
# Usage: symbol_versions.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: symbol_versions.sh BUILD_DIR}
program=$build/tovane-ssh-proxy
command -v objdump >/dev/null || { echo "FAIL: objdump is missing (binutils)"; exit 1; }
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }

# The newest version of each library's symbols that Ubuntu 22.04 LTS has
# (glibc 2.35, OpenSSL 3.0). libnghttp2 and zlib version no symbols (Base),
# and the C++ runtime is inside the program: any other name fails the check.
ceilings=(GLIBC_2.35 OPENSSL_3.0.0)

symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
objdump -T "$program" >"$symbols"
# "0x0d696913 0x00 13 GLIBC_2.3" lines under "Version References:".
referenced=$(objdump -p "$program" | awk '/^Version References:/ {on = 1; next}
  on && NF == 0 {on = 0} on && $1 ~ /^0x/ {print $4}')
# The version column of the undefined symbols: "(GLIBC_2.34)" or "GLIBC_2.2.5".
used=$(awk '/\*UND\*/ {v = $(NF - 1); gsub(/[()]/, "", v); if (v != "Base") print v}' "$symbols")
versions=$(printf '%s\n%s\n' "$referenced" "$used" | awk 'NF' | LC_ALL=C sort -u)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[[ $'\n'$versions == *$'\n'GLIBC_2.* ]] ||
  fail "no GLIBC version found in the program's symbols: objdump's output not understood: $versions"

summary=()
for ceiling in "${ceilings[@]}"; do
  name=${ceiling%_*}
  newest=$(grep "^${name}_" <<<"$versions" | sort -V | tail -n 1 || true)
  summary+=("$name ${newest#"${name}_"}")
  [ -n "$newest" ] || continue
  if [ "$(printf '%s\n%s\n' "$newest" "$ceiling" | sort -V | tail -n 1)" != "$ceiling" ]; then
    over=$(awk -v n="$name" -v c="$ceiling" '/\*UND\*/ {v = $(NF - 1); gsub(/[()]/, "", v);
      if (index(v, n "_") == 1) print v, $NF}' "$symbols" |
      while read -r v s; do
        [ "$(printf '%s\n%s\n' "$v" "$ceiling" | sort -V | tail -n 1)" = "$ceiling" ] || echo "$s@$v"
      done)
    fail "needs $newest, above $ceiling: ${over:-(a version reference without a symbol)}"
  fi
done
names=$(IFS='|'; echo "${ceilings[*]%_*}")
others=$(grep -v -E "^($names)_" <<<"$versions" || true)
[ -z "$others" ] || fail "versions of a library without a ceiling here (a shared C++ runtime?): ${others//$'\n'/ }"

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "ok: the program needs at most ${summary[*]}"
