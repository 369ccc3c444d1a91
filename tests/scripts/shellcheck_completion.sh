#!/usr/bin/env bash
# Runs shellcheck over the bash completion script as it lies in the tree (its
# placeholders are plain words to bash). The script is sourced and has no
# shebang, so the shell is named here.
set -euo pipefail

: "${TOVANE_SOURCE_DIR:?TOVANE_SOURCE_DIR must name the source tree}"
command -v shellcheck >/dev/null || { echo "shellcheck is not installed" >&2; exit 1; }
shellcheck --shell=bash "$TOVANE_SOURCE_DIR/src/cmdline/completion/completion.bash"
