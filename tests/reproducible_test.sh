#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tool and its Debian package twice, in build directories at
# different paths and at different times, with the same SOURCE_DATE_EPOCH:
# the two packages must be the same bytes.
# Usage: reproducible_test.sh CMAKE CPACK SOURCE_DIR
set -euo pipefail
cmake=$1 cpack=$2 source=$3

if ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-deb not installed: the Debian package is not checked"
    exit 77
fi
. "$(dirname "$0")/script_support.sh" repro

export SOURCE_DATE_EPOCH=1700000000
for build in "$work/a" "$work/a-longer-path/b"; do
    quiet "$cmake" -S "$source" -B "$build" -DBUILD_TESTING=OFF
    quiet "$cmake" --build "$build" -j 2
    quiet "$cpack" -G DEB -B "$build/package" --config "$build/CPackConfig.cmake"
    sleep 1 # a time stamp taken from the clock then differs
done
a=("$work"/a/package/*.deb) b=("$work"/a-longer-path/b/package/*.deb)
cmp "${a[0]}" "${b[0]}" || fail "the two packages differ"
echo "reproduced: $(basename "${a[0]}")"
