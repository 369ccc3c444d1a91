#!/usr/bin/env bash
# The fish completion script in a real fish: `complete -C` asks fish for the
# choices of a command line, as pressing TAB would.
set -euo pipefail

: "${TOVANE_BINARY:?TOVANE_BINARY must name the built program}"
command -v fish >/dev/null || { echo "fish is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/other" "$tmp/work" "$tmp/home"
ln -s "$TOVANE_BINARY" "$tmp/bin/tovane-ssh-proxy"
ln -s "$TOVANE_BINARY" "$tmp/other/tovane-ssh-proxy"
"$TOVANE_BINARY" completion fish >"$tmp/with-desc.fish"
"$TOVANE_BINARY" completion fish --no-descriptions >"$tmp/no-desc.fish"
cd "$tmp/work"

# complete_line SCRIPT LINE: fish's choices for LINE, "name<TAB>description".
complete_line() {
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home" PATH="${bin_dir:-$tmp/bin}:$PATH" \
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$1" "$2"
}

failures=0
expect() {
  local name=$1 want=$2 got=$3
  if [[ $got != "$want" ]]; then
    printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$name" "$want" "$got" >&2
    failures=$((failures + 1))
  fi
}

d="$tmp/with-desc.fish"
n="$tmp/no-desc.fish"
tab=$'\t'

expect "command name" "ssh-proxy${tab}SSH ProxyCommand bridge to a Tovane remote sandbox" \
  "$(complete_line "$d" 'tovane-ssh-proxy ss')"
expect "long option" "--port${tab}WebSocket port to connect to on the sandbox host" \
  "$(complete_line "$d" 'tovane-ssh-proxy ssh-proxy --p')"
expect "shells with descriptions" \
  "bash${tab}Generate the autocompletion script for bash
fish${tab}Generate the autocompletion script for fish
powershell${tab}Generate the autocompletion script for powershell
zsh${tab}Generate the autocompletion script for zsh" \
  "$(complete_line "$d" 'tovane-ssh-proxy completion ')"
expect "shells without descriptions" "bash
fish
powershell
zsh" "$(complete_line "$n" 'tovane-ssh-proxy completion ')"
expect "a host offers no file names" "" "$(complete_line "$d" 'tovane-ssh-proxy ssh-proxy ')"
expect "option after --port=value" "--help${tab}help for ssh-proxy" \
  "$(complete_line "$d" 'tovane-ssh-proxy ssh-proxy --port=22 --he')"
# The program typed as a path is the one asked, even off PATH.
expect "typed program by path" "ssh-proxy" \
  "$(bin_dir=/nonexistent complete_line "$n" "$tmp/other/tovane-ssh-proxy ss")"
expect "typed code is not run" "" \
  "$(complete_line "$d" 'tovane-ssh-proxy (touch pwned1) $(touch pwned2) ')"
if compgen -G 'pwned*' >/dev/null; then
  echo "FAIL completion ran code typed on the command line" >&2
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures fish completion check(s) failed" >&2
  exit 1
fi
echo "fish completion: all checks passed"
