#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the packagers' dpkg-buildflags command of doc/HACKING.md, taken from
# it, in a build directory that an earlier configure without those flags left
# behind, and checks the command lines it gave: every flag of dpkg's
# CPPFLAGS and the language's CFLAGS or CXXFLAGS (which differ from Debian 13
# on) exactly once, LDFLAGS likewise in the link, and nothing beside them but
# the project's warnings, language standard and dialect (no exceptions, no
# RTTI) and include directories (no -O3, no -DNDEBUG, no hardening flags of
# the project's own).
# Usage: dpkg_buildflags_test.sh SOURCE_DIR CMAKE
set -euo pipefail
source_dir=$1 cmake=$2
. "$(dirname "$0")/script_support.sh" dpkg-buildflags
if ! command -v dpkg-buildflags >/dev/null; then
    echo "dpkg-buildflags not installed (Debian: dpkg-dev)"
    exit 77
fi
cd "$source_dir"
command=$(grep -E '^ +eval "\$\(dpkg-buildflags --export=sh\)"' doc/HACKING.md | sed 's/^ *//') ||
    fail "no dpkg-buildflags command in doc/HACKING.md"
[ "$(grep -c . <<<"$command")" -eq 1 ] || fail "more than one dpkg-buildflags command in doc/HACKING.md"
build=$work/build
command=${command//build-dpkg/$build}
[[ $command == *"$build"* ]] || fail "the command names no build-dpkg directory: $command"

# The command's cmake is the one on PATH; make it this build's.
PATH=$(dirname "$cmake"):$PATH
export CMAKE_EXPORT_COMPILE_COMMANDS=ON
quiet env -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
    "$cmake" -S . -B "$build" -DBUILD_TESTING=OFF
quiet bash -c "$command"
"$build/edidtrim" >/dev/null || fail "the built tool did not print its usage (status 0)"

eval "$(dpkg-buildflags --export=sh)"
read -ra c_flags <<<"$CPPFLAGS $CFLAGS"
read -ra cxx_flags <<<"$CPPFLAGS $CXXFLAGS"
# The tool is linked by the C driver (LINKER_LANGUAGE C), with CFLAGS.
read -ra link_flags <<<"$CFLAGS $LDFLAGS"
project_c=(-Wall -Wextra -Wpedantic -std=c11)
project_cxx=(-Wall -Wextra -Wpedantic -std=c++20 -fno-exceptions -fno-rtti)
project_link=()

# check WHAT LINE DPKG_FLAGS... -- PROJECT_FLAGS...: each dpkg flag once;
# any other option must be a project flag, an include directory, -o or -c,
# or CMake's file of what the link read.
check() {
    local what=$1 line=$2 words word i
    shift 2
    local dpkg=() project=()
    while [ "$1" != -- ]; do dpkg+=("$1"); shift; done
    shift
    project=("$@")
    read -ra words <<<"$line"
    for word in "${dpkg[@]}"; do
        local n=0
        for i in "${words[@]}"; do [ "$i" = "$word" ] && n=$((n + 1)); done
        [ $n -eq 1 ] || fail "$what has $word $n times: $line"
    done
    for ((i = 1; i < ${#words[@]}; i++)); do
        word=${words[i]}
        case $word in
        -o | -c) i=$((i + 1)); continue ;;
        -I*) continue ;;
        -Wl,--dependency-file=*) continue ;; # CMake 3.27 on: what the link read
        -*) ;;
        *) continue ;; # sources, objects, libraries
        esac
        [[ " ${dpkg[*]} ${project[*]} " == *" $word "* ]] ||
            fail "$what has $word, which is neither dpkg's nor expected: $line"
    done
}

commands=$(grep -o '"command": "[^"]*"' "$build/compile_commands.json" | sed 's/^"command": "//; s/"$//')
[ -n "$commands" ] || fail "no compile commands in $build/compile_commands.json"
while IFS= read -r line; do
    case $line in
    *" -c "*.c) check "the C compile command" "$line" "${c_flags[@]}" -- "${project_c[@]}" ;;
    *" -c "*.cpp) check "the C++ compile command" "$line" "${cxx_flags[@]}" -- "${project_cxx[@]}" ;;
    *) fail "a compile command of no known language: $line" ;;
    esac
done <<<"$commands"
check "the link of edidtrim" "$(cat "$build/CMakeFiles/edidtrim.dir/link.txt")" \
    "${link_flags[@]}" -- "${project_link[@]}"
echo "$(grep -c . <<<"$commands") compile commands and the link have dpkg's flags only"
