#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs edidtrim under valgrind memcheck on every sample EDID, in both forms:
# any memory error, any definite leak or anything on standard error fails.
# Usage: valgrind.sh VALGRIND EDIDTRIM DATA_DIR
set -uo pipefail
valgrind=$1
tool=$2
data=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/edidtrim-valgrind-XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

# One run; prints what went wrong, in one piece, and fails.
check() {
    local name=$1
    shift
    local log="$work/$name.log"
    "$valgrind" -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --log-file="$log" "$tool" "$@" "$work/$name.out" >"$work/$name.stdout" 2>"$work/$name.stderr"
    local status=$?
    # 0 and 1 are the tool's own results; anything else is valgrind's verdict or a crash.
    if [ "$status" -gt 1 ] || [ -s "$log" ] || [ -s "$work/$name.stderr" ]; then
        printf '%s\n' "FAIL (status $status): edidtrim $*" "$(cat "$log" "$work/$name.stderr")"
        return 1
    fi
}

shopt -s nullglob
runs=0
running=0
failed=0
for input in "$data"/*.bin; do
    base=$(basename "$input" .bin)
    for form in default to-dvi; do
        if [ "$form" = default ]; then
            check "$base.$form" "$input" &
        else
            check "$base.$form" --to-dvi "$input" &
        fi
        runs=$((runs + 1))
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then
            wait -n || failed=$((failed + 1))
            running=$((running - 1))
        fi
    done
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
done

if [ "$runs" -eq 0 ]; then
    echo "no EDIDs found in $data"
    exit 1
fi
echo "valgrind memcheck: $runs runs, $failed failed"
[ "$failed" -eq 0 ]
