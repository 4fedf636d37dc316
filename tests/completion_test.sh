#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion: --to-dvi only as the first word, file names for the
# input and output (spaces included), nothing after the output.
# Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail
source "$1"
complete -p edidtrim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/edidtrim-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir sub
touch in.bin "with space.bin" ./-dash.bin

failed=0
# check "expected|words|" word...: the last word is the one being completed.
check() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _edidtrim || true # compopt fails outside a real completion
    local got=""
    if [ ${#COMPREPLY[@]} -gt 0 ]; then
        got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' '|')
    fi
    if [ "$got" != "$expected" ]; then
        echo "FAIL: edidtrim ${*:2} -> '$got', expected '$expected'"
        failed=1
    fi
}

all='-dash.bin|in.bin|sub|with space.bin|'
check "$all" edidtrim ""
check "--to-dvi|" edidtrim --
check "--to-dvi|-dash.bin|" edidtrim -
check "with space.bin|" edidtrim w
check "$all" edidtrim in.bin ""
check "" edidtrim in.bin out.bin ""
check "in.bin|" edidtrim --to-dvi i
check "$all" edidtrim --to-dvi in.bin ""
check "" edidtrim --to-dvi in.bin out.bin ""
# The option counts only in first place.
check "-dash.bin|" edidtrim in.bin -
exit $failed
