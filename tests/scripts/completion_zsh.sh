#!/usr/bin/env bash
# The zsh completion script in a real interactive zsh (driven through zpty,
# with compinit and the script autoloaded from $fpath): TAB is pressed and
# the edited line, or the listed choices, are checked.
set -euo pipefail

: "${TOVANE_BINARY:?TOVANE_BINARY must name the built program}"
command -v zsh >/dev/null || { echo "zsh is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/desc" "$tmp/nodesc"
ln -s "$TOVANE_BINARY" "$tmp/bin/tovane-ssh-proxy"
"$TOVANE_BINARY" completion zsh >"$tmp/desc/_tovane-ssh-proxy"
"$TOVANE_BINARY" completion zsh --no-descriptions >"$tmp/nodesc/_tovane-ssh-proxy"

cat >"$tmp/drive.zsh" <<'ZSH'
# drive.zsh FPATH_DIR BIN_DIR OUT_DIR: one interactive zsh, several TABs.
zmodload zsh/zpty
fdir=$1 bdir=$2 odir=$3

# Reads the pty until `pattern` shows up or 10 seconds pass.
read_until() {
  local pattern=$1 chunk
  got=
  local deadline=$(( SECONDS + 10 ))
  while (( SECONDS < deadline )); do
    if zpty -r -t z chunk; then
      got+=$chunk
      [[ $got == $~pattern ]] && return 0
    else
      sleep 0.05
    fi
  done
  return 1
}

zpty -b z 'zsh -f -i'
zpty -w z "stty columns 200; PS1='%% '; fpath=($fdir \$fpath); PATH=$bdir:\$PATH; autoload -U compinit; compinit -u -D; dump() { print -r -- \"\$BUFFER\" > $odir/\$1 }; zle -N dump1 && dump1() { dump 1 }; zle -N dump2 && dump2() { dump 2 }; zle -N dump3 && dump3() { dump 3 }; bindkey '^Xa' dump1 '^Xb' dump2 '^Xc' dump3; print READY"
read_until '*READY*' || { print -u2 "zsh did not start"; exit 1 }

# Each line: clear, type, TAB, then dump the edited line to a file; one at
# a time, as zle drops typeahead when a completion ends.
step() {
  zpty -w -n z $'\x15'"$2"$'\t\x18'"$1"
  local i
  for i in {1..200}; do [[ -s $odir/$3 ]] && return; sleep 0.05; done
}
step a 'tovane-ssh-proxy ss' 1
step b 'tovane-ssh-proxy ssh-proxy --p' 2
step c 'tovane-ssh-proxy ssh-proxy myhost --port 22 --h' 3
read_until '*' || true
# A list: TAB on an ambiguous word shows the choices.
zpty -w -n z $'\x15tovane-ssh-proxy completion \t'
read_until '*powershell*zsh*' || true
print -r -- "$got" > $odir/list
zpty -d z
ZSH

failures=0
expect() {
  local name=$1 want=$2 got=$3
  if [[ $got != "$want" ]]; then
    printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$name" "$want" "$got" >&2
    failures=$((failures + 1))
  fi
}

for variant in desc nodesc; do
  out="$tmp/out-$variant"
  mkdir "$out"
  timeout 60 zsh -f "$tmp/drive.zsh" "$tmp/$variant" "$tmp/bin" "$out"
  expect "$variant: command name" "tovane-ssh-proxy ssh-proxy " "$(cat "$out/1" 2>/dev/null)"
  expect "$variant: long option" "tovane-ssh-proxy ssh-proxy --port " "$(cat "$out/2" 2>/dev/null)"
  expect "$variant: option after value" "tovane-ssh-proxy ssh-proxy myhost --port 22 --help " \
    "$(cat "$out/3" 2>/dev/null)"
  # The listing, without terminal control sequences.
  list=$(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g' -e 's/\r/\n/g' "$out/list")
  for shell in bash fish powershell zsh; do
    if [[ $variant == desc ]]; then
      if ! grep -Eq "$shell +-- Generate the autocompletion script for $shell" <<<"$list"; then
        echo "FAIL desc: no described choice for $shell in:" >&2
        echo "$list" >&2
        failures=$((failures + 1))
      fi
    else
      if ! grep -Eq "(^| )$shell( |$)" <<<"$list" || grep -q "Generate the" <<<"$list"; then
        echo "FAIL nodesc: $shell missing or descriptions shown in:" >&2
        echo "$list" >&2
        failures=$((failures + 1))
      fi
    fi
  done
done

if ((failures > 0)); then
  echo "$failures zsh completion check(s) failed" >&2
  exit 1
fi
echo "zsh completion: all checks passed"
