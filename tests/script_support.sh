# SPDX-License-Identifier: MIT
# Sourced by the package tests: a scratch directory removed on exit, and
# helpers that fail with a message.
# Usage: . script_support.sh NAME   (work=$work, fail, quiet)
work=$(mktemp -d "${TMPDIR:-/tmp}/edidtrim-$1.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
quiet() { # runs a command, showing its output only when it fails
    local log
    log=$("$@" 2>&1) || { echo "$log"; fail "$1 failed"; }
}
