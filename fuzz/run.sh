#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz target a bounded number of times on a fresh copy of the seeds,
# so that what it adds to the corpus never lands in the source tree.
# Usage: run.sh FUZZER WORK_DIR RUNS SEED_DIR...
set -euo pipefail
fuzzer=$1
work=$2
runs=$3
shift 3

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
shopt -s nullglob
for dir in "$@"; do
    seeds=("$dir"/*.bin)
    if [ ${#seeds[@]} -gt 0 ]; then
        cp -- "${seeds[@]}" "$work/corpus/"
    fi
done
exec "$fuzzer" -runs="$runs" -max_len=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
