#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The boot-time commands of README.md's steps by hand, taken from it and run
# on copies of the files they change: "initramfs-hook" writes the initramfs
# hook as the README does and runs it with the EDID file missing, present,
# and already in the image. The hook sources initramfs-tools' own hook
# functions, so it is skipped where they are absent. The README's GRUB edit
# is one by hand, with nothing here to run.
# Usage: boot_commands_test.sh SOURCE_DIR initramfs-hook [HOOK_FUNCTIONS]
set -euo pipefail
source_dir=$1 what=$2
hook_functions=${3:-/usr/share/initramfs-tools/hook-functions}
. "$(dirname "$0")/script_support.sh" "boot-$what"
readme=$source_dir/README.md

# The first documented line that holds KEY, without the indentation; with
# "heredoc", also the lines after it up to the one that ends the here-document.
command_of() {
    awk -v key="$1" -v heredoc="${2-}" '
        found && /^    / { sub(/^    /, ""); print; if ($0 == "EOF") exit; next }
        found { exit }
        /^    / && index($0, key) { sub(/^    /, ""); print; if (!heredoc) exit; found = 1 }' "$readme"
}

# Root's commands run as this user.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/sudo"
PATH=$work/bin:$PATH

case $what in
initramfs-hook)
    if [ ! -f "$hook_functions" ]; then
        echo "$hook_functions not found (Debian: initramfs-tools-core): the hook is not run"
        exit 77
    fi
    hook=$(command_of 'sudo tee /etc/initramfs-tools/hooks/edid-firmware' heredoc)
    [ -n "$hook" ] || fail "README.md has no initramfs hook"
    firmware=$work/lib/firmware hooks=$work/hooks
    mkdir -p "$hooks"
    hook=${hook//\/etc\/initramfs-tools\/hooks\//$hooks/}
    hook=${hook//\/usr\/share\/initramfs-tools\/hook-functions/$hook_functions}
    hook=${hook//\/lib\/firmware\//$firmware/}
    [[ $hook == *$'\nEOF' ]] || fail "README.md's hook does not end its here-document: $hook"
    chmod=$(command_of 'sudo chmod +x /etc/initramfs-tools/hooks/edid-firmware')
    [ -n "$chmod" ] || fail "README.md does not make the hook executable"
    bash -c "$hook" && bash -c "${chmod//\/etc\/initramfs-tools\/hooks\//$hooks/}" &&
        [ -x "$hooks/edid-firmware" ] || fail "the hook could not be made"
    # As mkinitramfs runs a hook: no arguments, DESTDIR and version set.
    run_hook() {
        DESTDIR=$work/initramfs verbose=n version=6.12.0-test "$hooks/edid-firmware" ||
            fail "the hook ended with status $? $1"
    }
    run_hook "with the EDID file missing"
    [ -z "$(find "$work/initramfs" -type f 2>/dev/null)" ] || fail "the hook copied a file that is not there"
    install=$(command_of 'sudo install -D -m 644 monitor-edid.bin /lib/firmware/edid/')
    printf 'EDID' >"$work/monitor-edid.bin"
    (cd "$work" && bash -c "${install//\/lib\/firmware\//$firmware/}") || fail "$install failed"
    run_hook "with the EDID file there"
    copied=$(find "$work/initramfs" -type f -name monitor-edid.bin)
    [ -n "$copied" ] && cmp -s "$copied" "$work/monitor-edid.bin" || fail "the hook did not copy the EDID file"
    run_hook "with the EDID file already in the image"
    echo "the hook copies the EDID file, and does nothing once it is gone"
    ;;
*) fail "unknown part: $what" ;;
esac
