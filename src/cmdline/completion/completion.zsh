#compdef @PROG@
# zsh completion for @PROG@
# Load it with: source <(@PROG@ completion zsh)

_@FUNC@() {
  local prog=@PROG@ out line name directive first
  local -a args lines choices

  # Ask the binary the user typed when it is a path to one.
  first=${(Q)words[1]}
  if [[ $first == */* && -f $first && -x $first ]]; then
    prog=$first
  fi

  args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
  out=$("$prog" @REQUEST@ "${args[@]}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  directive=${lines[-1]}
  [[ $directive == :<-> ]] || return 1
  directive=${directive#:}
  (( directive & 1 )) && return 1

  for line in "${(@)lines[1,-2]}"; do
    name=${line%%$'\t'*}
    name=${name//:/\\:}
    if [[ $line == *$'\t'* ]]; then
      choices+=("$name:${line#*$'\t'}")
    else
      choices+=("$name")
    fi
  done

  if (( ${#choices} == 0 )); then
    (( directive & 2 )) || _files
    return
  fi
  _describe -t values '@PROG@' choices
}

if [[ ${funcstack[1]-} == _@PROG@ ]]; then
  # Autoloaded from $fpath: this file is the completion function itself.
  _@FUNC@ "$@"
else
  compdef _@FUNC@ @PROG@
fi
