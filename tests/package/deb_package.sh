#!/usr/bin/env bash
# The Debian package, built by CPack from this build tree and unpacked into a
# throwaway root: its files, owners and modes, its computed dependencies, the
# program and completions it carries, the shells finding those completions
# where they were installed, the manual page rendering through man, the
# copyright file and changelog, lintian finding no error or warning, and
# `cmake --install` putting the same files in place. Without lintian every
# other check runs, and the test is reported as skipped (77) if they pass.
#
# Usage: deb_package.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: deb_package.sh BUILD_DIR}
program=tovane-ssh-proxy
command -v dpkg-deb >/dev/null || { echo "skip: not a Debian system (no dpkg-deb)"; exit 77; }
for tool in cpack dpkg-parsechangelog dpkg-shlibdeps file man objdump zsh fish; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
debs=("$tmp"/pkg/"$program"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single package: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- contents: exactly these files, owned by root, with these modes.
expected_files="./usr/bin/$program -rwxr-xr-x
./usr/share/bash-completion/completions/$program -rw-r--r--
./usr/share/doc/$program/changelog.gz -rw-r--r--
./usr/share/doc/$program/copyright -rw-r--r--
./usr/share/fish/vendor_completions.d/$program.fish -rw-r--r--
./usr/share/man/man1/$program.1.gz -rw-r--r--
./usr/share/zsh/vendor-completions/_$program -rw-r--r--"
dpkg-deb -c "$deb" >"$tmp/contents"
actual_files=$(awk '$1 !~ /^d/ {print $6, $1}' "$tmp/contents" | LC_ALL=C sort)
[ "$actual_files" = "$expected_files" ] ||
  fail "package files:"$'\n'"$actual_files"$'\n'"expected:"$'\n'"$expected_files"
awk '$2 != "root/root" {print}' "$tmp/contents" | grep -q . && fail "entries not owned by root: $(awk '$2 != "root/root"' "$tmp/contents")"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' "$tmp/contents" | grep -q . && fail "directory modes: $(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$tmp/contents")"

# --- control fields: dependencies computed by dpkg-shlibdeps. The release
# program carries libstdc++ inside; a build that links it shared must declare it.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
deps=(libc6 libssl3 libnghttp2-14 zlib1g)
needed=$(objdump -p "$build/$program" | awk '$1 == "NEEDED" {print $2}')
[[ $'\n'$needed$'\n' == *$'\n'libstdc++.so.6$'\n'* ]] && deps+=(libstdc++6)
for dep in "${deps[@]}"; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done
# The oldest release the README names, Ubuntu 22.04 LTS, must satisfy every
# versioned dependency: its packages' versions at release.
declare -A oldest=([libc6]=2.35-0ubuntu3 [libssl3]=3.0.2-0ubuntu1 [libnghttp2-14]=1.43.0-1build3
  [zlib1g]=1:1.2.11.dfsg-2ubuntu9 [libstdc++6]=12-20220319-1ubuntu1)
while read -r dep op version; do
  [ -n "$op" ] || continue
  have=${oldest[$dep]:-}
  [ -n "$have" ] || { fail "Depends names $dep, whose version in Ubuntu 22.04 this test does not know"; continue; }
  case $op in
    ">=") dpkg --compare-versions "$have" ge "${version%)}" ||
      fail "Depends: $dep (>= ${version%)}), but Ubuntu 22.04 has $have" ;;
    *) fail "Depends: $dep with $op ${version%)}: not a lower bound" ;;
  esac
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/(//')
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ ", $recommends," == *", bash-completion,"* ]] || fail "Recommends lacks bash-completion: $recommends"
[ "$(dpkg-deb -f "$deb" Package)" = "$program" ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture field"

# --- the program and completions it carries.
root=$tmp/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin/$program
[ "$("$bin" --help)" = "$("$build/$program" --help)" ] || fail "the packaged program's help differs"
for shell in bash zsh fish; do
  case $shell in
    bash) f=$root/usr/share/bash-completion/completions/$program ;;
    zsh) f=$root/usr/share/zsh/vendor-completions/_$program ;;
    fish) f=$root/usr/share/fish/vendor_completions.d/$program.fish ;;
  esac
  cmp -s "$f" <("$bin" completion "$shell") || fail "$shell completion is not the program's own"
done

# --- the packaged program: symbols bound at start, so that its relocations
# are read-only after it (full RELRO), and no compiler notes (.comment).
objdump -p "$bin" >"$tmp/headers"
grep -Eq '^\s*RELRO\s' "$tmp/headers" || fail "the program has no RELRO segment"
grep -Eq '^\s*FLAGS\s+0x[0-9a-f]*[89a-f]$|^\s*FLAGS_1\s+0x[0-9a-f]*[13579bdf]$' "$tmp/headers" ||
  fail "the program is not linked with -z now: $(grep -E '^\s*FLAGS' "$tmp/headers" | tr -s ' ')"
objdump -h "$bin" | grep -q ' \.comment ' && fail "the packaged program keeps its .comment section"

# --- the copyright file (machine-readable) and the changelog, whose newest
# entry is the package's version.
doc=$root/usr/share/doc/$program
[ "$(head -n 1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright: not machine-readable: $(head -n 1 "$doc/copyright")"
grep -qx 'License: none granted (all rights reserved)' "$doc/copyright" || fail "copyright: no License line"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not gzip"
zcat "$doc/changelog.gz" >"$tmp/changelog"
got=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1) || true
[ "$got" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "changelog: newest entry $got, package $(dpkg-deb -f "$deb" Version)"

# --- lintian: no error and no warning (its informational tags are allowed).
lintian_missing=0
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$tmp/lintian" 2>&1; then
    fail "lintian:"$'\n'"$(cat "$tmp/lintian")"
  fi
  echo "lintian: $(grep -c "^[A-Z]: " "$tmp/lintian" || true) tag(s), none an error or a warning"
else
  echo "lintian is missing (scripts/setup test installs it): not run"
  lintian_missing=1
fi

# --- the shells load the completions from where they were installed.
export PATH="$root/usr/bin:$PATH"
got=$(bash --norc --noprofile -c 'source "$1" && complete -p tovane-ssh-proxy' _ \
  "$root/usr/share/bash-completion/completions/$program" 2>&1) || true
[[ $got == *" -F "*" $program" ]] || fail "bash: $got"
got=$(zsh -f -c 'fpath=("$1" $fpath); autoload -U compinit; compinit -u -D; print -r -- ${_comps[tovane-ssh-proxy]}' _ \
  "$root/usr/share/zsh/vendor-completions" 2>&1) || true
[ "$got" = "_$program" ] || fail "zsh: the completion is not autoloaded from vendor-completions: $got"
got=$(HOME=$tmp fish --no-config -c 'set -p fish_complete_path $argv[1]; complete -C "tovane-ssh-proxy "' \
  "$root/usr/share/fish/vendor_completions.d" 2>&1) || true
[[ $got == *ssh-proxy* && $got == *completion* ]] || fail "fish: nothing completed: $got"

# --- the manual page renders, without warnings, with every command's own
# description and options in it.
page=$root/usr/share/man/man1/$program.1.gz
if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$tmp/man.txt" 2>"$tmp/man.err"; then
  fail "man -l failed: $(cat "$tmp/man.err")"
fi
[ -s "$tmp/man.err" ] && fail "man warnings: $(cat "$tmp/man.err")"
flat() { tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//'; }
man_flat=$(flat <"$tmp/man.txt")
contains() { [[ $man_flat == *"$1"* ]] || fail "manual page lacks: $1"; }
contains "NAME $program - Tovane SSH proxy helper"
for section in SYNOPSIS DESCRIPTION OPTIONS COMMANDS "FIRST CONNECTION" "WHERE THE SETTINGS COME FROM" \
    "EDITORS AND OTHER SYSTEMS" ENVIRONMENT FILES "EXIT STATUS" TROUBLESHOOTING EXAMPLES UNINSTALLING "SEE ALSO"; do
  grep -qx "$section" "$tmp/man.txt" || fail "manual page lacks the section $section"
done
while IFS= read -r path; do
  # shellcheck disable=SC2086  # the path is several words
  help=$("$bin" $path --help)
  description=${help%%Usage:*}
  contains "$(flat <<<"$description")"
  contains "$(flat <<<"$("$bin" $path --help | grep -E '^\s+--' | grep -v -- '--help' || true)")"
done <<'PATHS'
ssh-proxy
help
completion
completion powershell
PATHS
# The scripts the package installed: where they are, and no advice to
# install them by hand.
# bash loads its completion only through the bash-completion package, which
# the package recommends.
for shell in bash zsh fish; do
  note=
  case $shell in
    bash) f=/usr/share/bash-completion/completions/$program note=" (with the bash-completion package installed)" ;;
    zsh) f=/usr/share/zsh/vendor-completions/_$program ;;
    fish) f=/usr/share/fish/vendor_completions.d/$program.fish ;;
  esac
  short=$("$bin" completion --help | awk -v s="$shell" '$1 == s {sub(/^ *[a-z]+ +/, ""); print}')
  contains "$short. Installed as $f (see FILES), where $shell loads it by itself$note."
  contains "$f The $shell completion, which $shell loads by itself in every new session$note."
done
for advice in "completion bash >" "completion zsh >" "completion fish >" ".bashrc" "fpath"; do
  [[ $man_flat == *"$advice"* ]] && fail "manual page still tells to install a completion by hand: $advice"
done
contains "ssh-proxy [--port int] <sandbox-host>"
for variable in TOVANE_API_KEY TOVANE_ORGANIZATION_ID TOVANE_REMOTE_ENDPOINT SSL_CERT_FILE; do
  contains "$variable"
done
grep -qP '[^\x00-\x7f]' "$tmp/man.txt" && fail "the page has non-ASCII characters (options must copy as typed)"

# --- cmake --install puts the same files in place.
cmake --install "$build" --prefix "$tmp/inst/usr" >/dev/null
installed=$(cd "$tmp/inst" && find . -type f | LC_ALL=C sort)
packaged=$(cd "$root" && find . -type f | LC_ALL=C sort)
[ "$installed" = "$packaged" ] || fail "cmake --install:"$'\n'"$installed"$'\n'"package:"$'\n'"$packaged"
for f in $packaged; do
  [ "$f" = "./usr/bin/$program" ] && continue  # the package's copy is stripped
  cmp -s "$tmp/inst/$f" "$root/$f" || fail "cmake --install gives a different $f"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
if [ $lintian_missing -eq 1 ]; then
  echo "skip: every check passed but lintian's, which did not run (no lintian)"
  exit 77
fi
echo "ok: package contents, dependencies, hardening, copyright and changelog, lintian, completions," \
  "manual page, cmake --install"
