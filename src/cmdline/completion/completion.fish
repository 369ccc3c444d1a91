# fish completion for @PROG@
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
