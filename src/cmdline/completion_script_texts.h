/*
 * Holds the four shell scripts as raw string literals. completion_scripts.cc fills in their
 * placeholders, and a test compares them byte for byte with the files under completion/.
 */
#pragma once

// The shell completion scripts. @PROG@ is the program's name, @FUNC@ the same
// as a shell identifier, @REQUEST@ the request command (with or without
// descriptions). The scripts read the reply of the request command: one
// candidate per line, "name" or "name<TAB>description", then ":<directive>"
// where bit 1 means "offer nothing" and bit 2 "no file names". Nothing typed on
// the command line is ever evaluated: words go to the program as arguments.

#include <string_view>

namespace tovane::cmdline {

// Bash script. It prefers a typed path to an executable over the plain program name. It rebuilds
// "--opt=value" words that bash splits at "=" into "--opt", "=" and "value". A failed request or a
// malformed last line yields no completions. When there are no candidates and bit 2 is clear, it
// falls back to compgen file names. With several candidates each is padded to the widest name and
// followed by its description in parentheses. A single candidate, or the menu-completion
// COMP_TYPE, inserts bare names.
inline constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for @PROG@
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
)SCRIPT";

// Zsh script. It unquotes the typed words with (Q) and passes the text left of the cursor (PREFIX)
// as the current word. Colons in names are escaped because _describe splits "name:description" at
// the first colon. An empty list calls _files unless bit 2 is set. The closing check lets the same
// text act as an autoloaded _@PROG@ file, running the function directly, or as a sourced script
// that registers it with compdef.
inline constexpr std::string_view kZshScript = R"SCRIPT(#compdef @PROG@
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
)SCRIPT";

// Fish script. commandline -opc supplies the words before the token under the cursor and -ct the
// token itself; the program name is removed before the request. The directive bits are tested with
// modulo arithmetic. Remaining lines are printed unchanged, since fish already reads
// "name<TAB>description". It first erases earlier completions for the program, then registers with
// -f, so file names appear only through __fish_complete_path.
inline constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @PROG@
# Load it with: @PROG@ completion fish | source

function __@FUNC@_complete
    set -l prog @PROG@
    set -l words (commandline -opc)
    set -l current (commandline -ct)

    # Ask the binary the user typed when it is a path to one.
    if string match -q -- '*/*' "$words[1]"; and test -f "$words[1]" -a -x "$words[1]"
        set prog $words[1]
    end
    set -e words[1]

    set -l lines ($prog @REQUEST@ $words "$current" 2>/dev/null)
    or return
    set -l directive "$lines[-1]"
    string match -qr '^:[0-9]+$' -- $directive
    or return
    set directive (string sub -s 2 -- $directive)
    set -e lines[-1]
    if test (math "$directive % 2") -eq 1
        return
    end
    if test (count $lines) -eq 0
        if test (math "floor($directive / 2) % 2") -eq 0
            __fish_complete_path "$current"
        end
        return
    end
    printf '%s\n' $lines
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

// PowerShell script. It keeps only elements starting before the cursor, using the value of plain
// strings and the raw text of anything else. An empty current word is passed as '""' on PowerShell
// before 7.3 or in Legacy argument passing, because empty arguments would otherwise be dropped. A
// missing description falls back to the name for the tooltip. An empty-string result under bit 2
// suppresses file names. The program is always called by name, never by a typed path.
inline constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @PROG@
# Load it with: @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, after the program name, as typed values.
    $Words = @()
    foreach ($Element in @($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($Element.Extent.StartOffset -ge $CursorPosition) { break }
        if ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $Words += $Element.Value
        } else {
            $Words += $Element.Extent.Text
        }
    }
    if ($WordToComplete -eq '') {
        # Older PowerShell drops empty arguments to native programs.
        if ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $Words += '""'
        } else {
            $Words += ''
        }
    }

    $Lines = @(& '@PROG@' '@REQUEST@' @Words 2>$null)
    if ($Lines.Count -eq 0) { return }
    if ($Lines[-1] -notmatch '^:(\d+)$') { return }
    $Directive = [int]$Matches[1]
    if ($Directive -band 1) { return }

    $Choices = @($Lines | Select-Object -SkipLast 1)
    if ($Choices.Count -eq 0) {
        # An empty choice keeps PowerShell from offering file names.
        if ($Directive -band 2) { '' }
        return
    }
    foreach ($Line in $Choices) {
        $Name, $Description = $Line -split "`t", 2
        if (-not $Description) { $Description = $Name }
        [System.Management.Automation.CompletionResult]::new($Name, $Name, 'ParameterValue', $Description)
    }
}
)SCRIPT";

}  // namespace tovane::cmdline
