# bash completion for @PROG@
# Load it with: source <(@PROG@ completion bash)

__@FUNC@_complete() {
    local prog=@PROG@ out line name directive i word joined=0 width=0
    local -a args=() lines=() names=() descs=()
    COMPREPLY=()

    # Ask the binary the user typed when it is a path to one.
    if [[ ${COMP_WORDS[0]} == */* && -f ${COMP_WORDS[0]} && -x ${COMP_WORDS[0]} ]]; then
        prog=${COMP_WORDS[0]}
    fi

    # Bash splits "--option=value" at "=": join such words again.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((${#args[@]} > 0)); then
            line=${args[${#args[@]}-1]}
            if [[ $word == = && $line == --* && $line != *=* ]]; then
                args[${#args[@]}-1]=$line=
                joined=1
                continue
            fi
            if ((joined)) && [[ -n $word ]]; then
                args[${#args[@]}-1]=$line$word
                joined=0
                continue
            fi
        fi
        joined=0
        args+=("$word")
    done

    out=$("$prog" @REQUEST@ "${args[@]}" 2>/dev/null) || return 0
    while IFS= read -r line; do
        lines+=("$line")
    done <<<"$out"
    ((${#lines[@]} > 0)) || return 0
    directive=${lines[${#lines[@]}-1]}
    [[ $directive =~ ^:([0-9]+)$ ]] || return 0
    directive=${BASH_REMATCH[1]}
    ((directive & 1)) && return 0

    for ((i = 0; i < ${#lines[@]} - 1; i++)); do
        line=${lines[i]}
        name=${line%%$'\t'*}
        names+=("$name")
        if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
        ((${#name} > width)) && width=${#name}
    done

    if ((${#names[@]} == 0)); then
        if ! ((directive & 2)); then
            while IFS= read -r line; do
                COMPREPLY+=("$line")
            done < <(compgen -f -- "${args[${#args[@]}-1]}")
            type compopt >/dev/null 2>&1 && compopt -o filenames
        fi
        return 0
    fi

    # A single choice, or menu completion, inserts the bare names; a list
    # shows each with its description.
    if ((${#names[@]} == 1)) || [[ ${COMP_TYPE-} == 37 ]]; then
        COMPREPLY=("${names[@]}")
        return 0
    fi
    for ((i = 0; i < ${#names[@]}; i++)); do
        if [[ -n ${descs[i]} ]]; then
            printf -v line '%-*s  (%s)' "$width" "${names[i]}" "${descs[i]}"
            COMPREPLY+=("$line")
        else
            COMPREPLY+=("${names[i]}")
        fi
    done
    return 0
}

complete -F __@FUNC@_complete @PROG@
