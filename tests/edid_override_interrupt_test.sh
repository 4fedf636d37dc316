#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# edid-override install stopped at each of its steps, on copies of a system
# made as edid_override_test.sh makes them: killed (SIGKILL, as a kill of its
# process group) or interrupted (SIGINT, Ctrl-C) at each write(2) its shell
# makes, which comes before each change it prints and each line it records
# (strace's fault injection stops it there); each boot tool failing; a full
# file system at each size from none to enough room. After each, remove must
# give back every file as it was, and a new install must work.
# Usage: edid_override_interrupt_test.sh SOURCE_DIR [EDIDTRIM]
set -euo pipefail
source_dir=$1 edidtrim=${2:-}
. "$(dirname "$0")/script_support.sh" edid-override-interrupt
. "$(dirname "$0")/edid_override_fixture.sh"

if ! command -v strace >/dev/null; then
    echo "strace not installed (Debian: strace): nothing is interrupted"
    [ "${CI-}" != true ] || fail "CI installs strace"
    exit 77
fi
if ! strace -o /dev/null true 2>/dev/null; then
    echo "strace cannot trace here (ptrace is not allowed): nothing is interrupted"
    exit 77
fi

# After a stopped install: remove, then every file as BEFORE, then a new
# install that works, on the copy R.
check_undone() { # what root before connector
    run --root "$2" remove "$4"
    # Stopped before its state directory, an install has nothing to remove.
    [ $status -eq 0 ] || [[ $out == *"installed nothing for $4"* ]] || fail "$1: remove failed: $out"
    [ "$(snapshot "$2")" = "$3" ] || fail "$1: after remove: $(diff <(echo "$3") <(snapshot "$2"))"
    expect_ok --root "$2" install "$4" "$edid"
}

# The Nth write of install's shell stopped by SIGNAL, on a copy of TEMPLATE,
# for each N until install gets through; BASE, when given, is installed first.
# EDIDTRIM_INTERRUPT_EVERY=K stops it at every Kth write only (1, 1+K, ...),
# for a run that repeats one that stopped it at each.
every=${EDIDTRIM_INTERRUPT_EVERY:-1}
[[ $every =~ ^[1-9][0-9]*$ ]] || fail "EDIDTRIM_INTERRUPT_EVERY is not a whole number: $every"
stop_at_each_write() { # signal template connector [base]
    local n=1 r=$work/stopped-$1-${2##*/}-$3 before stops=0
    while :; do
        rm -rf "$r"
        cp -a "$2" "$r"
        [ -z "${4-}" ] || expect_ok --root "$r" install "$4" "$edid"
        before=$(snapshot "$r")
        set +e
        out=$(strace -o /dev/null -e trace=write -e inject=write:signal="$1":when=$n \
            "$shell" "$tool" --root "$r" install "$3" "$edid" 2>&1)
        status=$?
        set -e
        [ $status -ne 0 ] || break
        check_undone "${2##*/} $3, SIG$1 at write $n" "$r" "$before" "$3"
        stops=$((stops + 1))
        n=$((n + every))
    done
    echo "${2##*/}: install of $3${4:+ after $4} stopped by SIG$1 at $stops of its writes (every $every) is undone by remove"
}

for distro in debian fedora arch-sdboot; do
    make_system "$work/$distro" "$distro"
done
# Four at a time, each on copies of its own.
pids=()
while read -r signal distro connector base; do
    [ ${#pids[@]} -lt 4 ] || { wait "${pids[0]}" || fail "an interruption was not undone (above)"; pids=("${pids[@]:1}"); }
    stop_at_each_write "$signal" "$work/$distro" "$connector" ${base:+"$base"} &
    pids+=($!)
done <<TABLE
KILL debian HDMI-A-1
INT debian HDMI-A-1
KILL debian DP-1 HDMI-A-1
KILL fedora HDMI-A-1
KILL arch-sdboot HDMI-A-1
INT arch-sdboot HDMI-A-1
TABLE
for p in "${pids[@]}"; do
    wait "$p" || fail "an interruption was not undone (above)"
done

# Each boot tool failing, as a boot tool does: its work half done.
while IFS='|' read -r distro tool_path; do
    r=$work/failing
    rm -rf "$r"
    cp -a "$work/$distro" "$r"
    before=$(snapshot "$r")
    mv "$r$tool_path" "$r$tool_path.real"
    # shellcheck disable=SC2016
    printf '#!/bin/sh\n"$0.real" "$@"\necho "half done" >>"%s"\nexit 1\n' "$r/boot/half-done" >"$r$tool_path"
    chmod +x "$r$tool_path"
    mkdir -p "$r/boot"
    expect_refused "failed with status 1" --root "$r" install HDMI-A-1 "$edid"
    mv -f "$r$tool_path.real" "$r$tool_path"
    # What the tool makes again from its input is its own; here, the mark.
    rm -f "$r/boot/half-done"
    [ -n "$(ls -A "$r/boot")" ] || rmdir "$r/boot"
    check_undone "$distro with ${tool_path##*/} failing" "$r" "$before" HDMI-A-1
done <<TABLE
debian|/usr/sbin/update-initramfs
debian|/usr/sbin/update-grub
fedora|/usr/bin/dracut
fedora|/usr/sbin/grubby
arch-sdboot|/usr/bin/mkinitcpio
arch-sdboot|/usr/bin/kernel-install
TABLE
echo "a boot tool that fails leaves what remove undoes"

# A full file system: the copy on a tmpfs of each size from what it holds
# to what install needs, a page more each time; remove once there is room.
full=$work/full
mkdir -p "$full"
if ! mount -t tmpfs -o size=1M tmpfs "$full" 2>/dev/null; then
    echo "a tmpfs cannot be mounted here (needs root and the right to mount): no full file system"
    exit 0
fi
trap 'umount "$full" 2>/dev/null; rm -rf "$work"' EXIT
page=$(getconf PAGESIZE)
for distro in debian arch-sdboot; do
    for k in $(seq 0 40); do
        rm -rf "${full:?}"/*
        mount -o remount,size=16M "$full"
        cp -a "$work/$distro" "$full/r"
        before=$(snapshot "$full/r")
        used=$(df --output=used -B1 "$full" | tail -n 1)
        mount -o remount,size=$((used + k * page)) "$full"
        run --root "$full/r" install HDMI-A-1 "$edid"
        mount -o remount,size=16M "$full"
        [ $status -ne 0 ] || break
        # A boot tool that the full disk stops is reported as that tool failing.
        [[ $out == *"No space left"* || $out == *"could not"* || $out == *"cannot"* ||
            $out == *"failed with status"* ]] ||
            fail "$distro on a full file system ($k pages free) failed without saying so: $out"
        check_undone "$distro with $k pages free" "$full/r" "$before" HDMI-A-1
    done
    [ "$status" -eq 0 ] || fail "$distro: install did not get through with $k pages free"
    echo "$distro: install on a file system with 0 to $((k - 1)) pages free is undone by remove"
done
