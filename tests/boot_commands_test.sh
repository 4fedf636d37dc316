#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The boot-time commands of README.md, taken from it and run on copies of the
# files they change: "grub" runs the GRUB edit twice and then its undo on
# copies of /etc/default/grub with values quoted in every way and
# parameters of the user's own, a drm.edid_firmware= among them;
# "initramfs-hook" runs the initramfs hook with the EDID file missing,
# present, and already in the image. The hook sources initramfs-tools' own
# hook functions, so it is skipped where they are absent.
# Usage: boot_commands_test.sh SOURCE_DIR grub|initramfs-hook [HOOK_FUNCTIONS]
set -euo pipefail
source_dir=$1 what=$2
hook_functions=${3:-/usr/share/initramfs-tools/hook-functions}
. "$(dirname "$0")/script_support.sh" "boot-$what"
readme=$source_dir/README.md

# The first documented line that holds KEY, without the indentation.
command_of() {
    awk -v key="$1" '/^    / && index($0, key) { sub(/^    /, ""); print; exit }' "$readme"
}

# Root's commands run as this user; what they would rebuild is only noted.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
for program in update-grub update-initramfs; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/rebuilt"\n' "$program" "$work" >"$work/bin/$program"
done
chmod +x "$work/bin"/*
PATH=$work/bin:$PATH

case $what in
grub)
    add=$(command_of "if grep -Eq '^GRUB_CMDLINE_LINUX")
    undo=$(command_of 'sudo sed -i -E "/^GRUB_CMDLINE_LINUX_DEFAULT=/')
    [ -n "$add" ] && [ -n "$undo" ] || fail "README.md has no GRUB edit and undo"
    token=drm.edid_firmware=HDMI-A-1:edid/monitor-edid.bin own=drm.edid_firmware=DP-1:edid/own.bin
    grub=$work/grub
    # GRUB_CMDLINE_LINUX_DEFAULT and GRUB_CMDLINE_LINUX as they are, then the
    # first after the edit and the value the shell must read from it; "-"
    # where the edit must change nothing and say so.
    while IFS='|' read -r before linux after value; do
        printf '%s\n' '# If you change this file, run update-grub.' 'GRUB_DEFAULT=0' \
            "GRUB_CMDLINE_LINUX_DEFAULT=$before" "GRUB_CMDLINE_LINUX=$linux" >"$grub"
        cp "$grub" "$grub.orig"
        for run in 1 2; do
            said=$(bash -c "${add//\/etc\/default\/grub/$grub}") || fail "the GRUB edit failed on $before"
        done
        if [ "$after" = - ]; then
            cmp -s "$grub" "$grub.orig" || fail "the GRUB edit changed $before, $linux"
            [[ $said == *"by hand"* ]] || fail "the GRUB edit of $before, $linux did not say why it added nothing"
        else
            line=$(grep '^GRUB_CMDLINE_LINUX_DEFAULT=' "$grub")
            [ "$line" = "GRUB_CMDLINE_LINUX_DEFAULT=$after" ] ||
                fail "two GRUB edits of $before gave $line"
            [ "$(. "$grub"; printf %s "$GRUB_CMDLINE_LINUX_DEFAULT")" = "$value" ] ||
                fail "the shell does not read $line as: $value"
            diff <(grep -v '^GRUB_CMDLINE_LINUX_DEFAULT=' "$grub.orig") \
                <(grep -v '^GRUB_CMDLINE_LINUX_DEFAULT=' "$grub") ||
                fail "the GRUB edit changed other lines"
        fi
        bash -c "${undo//\/etc\/default\/grub/$grub}" || fail "the GRUB undo failed on $before"
        cmp -s "$grub" "$grub.orig" || fail "the undo of $before left: $(grep -v '^#' "$grub")"
    done <<TABLE
"quiet"|""|"$token quiet"|$token quiet
""|""|"$token "|$token 
'quiet splash'|""|'$token quiet splash'|$token quiet splash
''|""|'$token '|$token 
quiet|""|$token" "quiet|$token quiet
|""|$token" "|$token 
"quiet"|"$own"|-
"quiet $own"|""|-
'quiet $own,HDMI-A-1:edid/monitor-edid.bin'|""|-
"quiet splash $token.old"|""|-
TABLE
    grep -qx 'update-grub ' "$work/rebuilt" || fail "the undo does not run update-grub"
    echo "the GRUB edit adds $token once and its undo removes exactly that"
    ;;
initramfs-hook)
    if [ ! -f "$hook_functions" ]; then
        echo "$hook_functions not found (Debian: initramfs-tools-core): the hook is not run"
        exit 77
    fi
    hook=$(command_of 'sudo tee /etc/initramfs-tools/hooks/edid-firmware')
    [ -n "$hook" ] || fail "README.md has no initramfs hook"
    firmware=$work/lib/firmware hooks=$work/hooks
    mkdir -p "$hooks"
    hook=${hook//\/etc\/initramfs-tools\/hooks\//$hooks/}
    hook=${hook//\/usr\/share\/initramfs-tools\/hook-functions/$hook_functions}
    hook=${hook//\/lib\/firmware\//$firmware/}
    bash -c "$hook" && chmod +x "$hooks/edid-firmware" || fail "the hook could not be made"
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
