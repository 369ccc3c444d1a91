#!/usr/bin/env bash
# The bash completion script, run by a real bash: the registered function is
# called with COMP_WORDS/COMP_CWORD as bash sets them, and COMPREPLY checked.
set -euo pipefail

: "${TOVANE_BINARY:?TOVANE_BINARY must name the built program}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/other" "$tmp/work"
ln -s "$TOVANE_BINARY" "$tmp/bin/tovane-ssh-proxy"
ln -s "$TOVANE_BINARY" "$tmp/other/tovane-ssh-proxy"
export PATH="$tmp/bin:$PATH"
cd "$tmp/work"

tovane-ssh-proxy completion bash >"$tmp/with-desc.bash"
tovane-ssh-proxy completion bash --no-descriptions >"$tmp/no-desc.bash"

failures=0

# complete SCRIPT WORD... : prints COMPREPLY, one entry per line. The last
# word is the one being completed; "=" stands alone as bash splits it.
complete_words() {
  local script=$1
  shift
  bash --norc --noprofile -c '
    set -u
    source "$1"
    shift
    registration=$(complete -p tovane-ssh-proxy)
    fn=${registration#*-F }
    fn=${fn%% *}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMP_TYPE=63
    prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "$prev"
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"
  ' _ "$script" "$@"
}

expect() {
  local name=$1 want=$2 got=$3
  if [[ $got != "$want" ]]; then
    printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$name" "$want" "$got" >&2
    failures=$((failures + 1))
  fi
}

d="$tmp/with-desc.bash"
n="$tmp/no-desc.bash"

expect "command name" "ssh-proxy" "$(complete_words "$d" tovane-ssh-proxy ss)"
expect "long option" "--port" "$(complete_words "$d" tovane-ssh-proxy ssh-proxy --p)"
expect "option after host" "--port" "$(complete_words "$d" tovane-ssh-proxy ssh-proxy myhost --po)"
expect "shells with descriptions" \
  "bash        (Generate the autocompletion script for bash)
fish        (Generate the autocompletion script for fish)
powershell  (Generate the autocompletion script for powershell)
zsh         (Generate the autocompletion script for zsh)" \
  "$(complete_words "$d" tovane-ssh-proxy completion '')"
expect "shells without descriptions" "bash
fish
powershell
zsh" "$(complete_words "$n" tovane-ssh-proxy completion '')"
expect "root commands" "completion
help
ssh-proxy" "$(complete_words "$n" tovane-ssh-proxy '')"
expect "help topics" "ssh-proxy" "$(complete_words "$n" tovane-ssh-proxy help ss)"
expect "port value offers nothing" "" "$(complete_words "$d" tovane-ssh-proxy ssh-proxy --port '')"
expect "port value after = offers nothing" "" \
  "$(complete_words "$d" tovane-ssh-proxy ssh-proxy --port = '')"
expect "option after --port=value" "--help" \
  "$(complete_words "$d" tovane-ssh-proxy ssh-proxy --port = 22 --he)"
expect "unknown command offers nothing" "" "$(complete_words "$d" tovane-ssh-proxy nosuch '')"
expect "a host offers no file names" "" "$(complete_words "$d" tovane-ssh-proxy ssh-proxy '')"

# The program typed as a path is the one asked, even off PATH.
expect "program by path" "ssh-proxy" \
  "$(PATH=/usr/bin:/bin complete_words "$n" "$tmp/other/tovane-ssh-proxy" ss)"

# Words on the line are data, never code.
expect "typed code is not run" "" \
  "$(complete_words "$d" tovane-ssh-proxy '$(touch pwned1)' '`touch pwned2`')"
expect "typed program word is not run" "" \
  "$(PATH=/usr/bin:/bin complete_words "$d" '$(touch pwned3)' ss)"
if compgen -G 'pwned*' >/dev/null; then
  echo "FAIL completion ran code typed on the command line" >&2
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures bash completion check(s) failed" >&2
  exit 1
fi
echo "bash completion: all checks passed"
