#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# edid-override run with --root on copies of a system made here: for Debian
# (GRUB, initramfs-tools), Fedora (grubby, dracut) and Arch (mkinitcpio with
# GRUB, with kernel-install, or with systemd-boot's entries written by hand),
# install then remove, of one display and of two, must give back every file
# byte for byte and leave nothing behind; each refusal and --dry-run must
# change nothing, and each refusal's advice, followed, must work. The boot
# tools are the stand-ins of tests/boot-tools, which do with these files
# what the real tools do as read in their sources, and the images and
# entries they make show what a boot and a kernel installed later get.
# try/reset write a fake sysfs and debugfs: this proves only the plumbing.
# What the kernel makes of it is for a boot test in a virtual machine.
# Usage: edid_override_test.sh SOURCE_DIR [EDIDTRIM]
set -euo pipefail
source_dir=$1 edidtrim=${2:-}
tool=$source_dir/tool/edid-override
data=$source_dir/tests/data
. "$(dirname "$0")/script_support.sh" edid-override
log=$work/log
export LOG=$log

if command -v shellcheck >/dev/null; then
    shellcheck "$tool" || fail "shellcheck finds fault with edid-override"
else
    echo "shellcheck not installed (Debian: shellcheck): the script is not checked"
fi

. "$(dirname "$0")/edid_override_fixture.sh"

# --- install and remove, per distribution ----------------------------------
# distribution | the file install edits | what it makes | what the tools
# make of it that gives the override | the tools, in order
# (fedora-spaced: GRUB_CMDLINE_LINUX and /etc/kernel/cmdline as grubby
# would not write them, which remove puts back after grubby's rewrite;
# arch-mixed: systemd-boot's entries written by hand beside one that
# kernel-install made, whose initrd mkinitcpio -P does not build.)
while IFS='|' read -r distro edited made built tools_install tools_remove; do
    r=$work/$distro
    case $distro in
    fedora-spaced)
        make_system "$r" fedora
        sed -i "s/^GRUB_CMDLINE_LINUX=.*/GRUB_CMDLINE_LINUX='rhgb  quiet'/" "$r/etc/default/grub"
        echo 'root=/dev/sda1 ro  rhgb quiet ' >"$r/etc/kernel/cmdline"
        ;;
    arch-mixed)
        # Entries written by hand, and one that kernel-install made.
        make_system "$r" arch-entries
        LOG='' "$r/usr/bin/kernel-install" add 6.12.0-arch1 "$r/usr/lib/modules/6.12.0-arch1/vmlinuz"
        ;;
    *) make_system "$r" "$distro" ;;
    esac
    before=$(snapshot "$r")
    : >"$log"
    expect_ok --root "$r" --dry-run install HDMI-A-1 "$edid"
    [ "$(snapshot "$r")" = "$before" ] || fail "$distro: install --dry-run changed files"
    [ ! -s "$log" ] || fail "$distro: install --dry-run ran: $(cat "$log")"
    dry_out=$out
    expect_ok --root "$r" install HDMI-A-1 "$edid"
    [ "$(grep '^+ ' <<<"$out")" = "$(grep '^+ ' <<<"$dry_out")" ] ||
        fail "$distro: --dry-run did not print what install did: $dry_out"
    for f in $made; do
        [ -f "$r$f" ] || fail "$distro: install did not make $f"
    done
    fw=$(find "$r" -name edid-override-HDMI-A-1.bin ! -path '*/var/lib/*')
    cmp -s "$fw" "$edid" || fail "$distro: the firmware file is not the EDID"
    [ "$(stat -c %a "$fw")" = 644 ] || fail "$distro: the firmware file is not 0644"
    if [ -n "$edited" ]; then
        grep -qF -- "$token" "$r$edited" || fail "$distro: $edited has no $token"
        [ "$(grep -cF -- drm.edid_firmware "$r$edited")" -eq 1 ] || fail "$distro: $edited names it twice"
    fi
    [ "$(tr '\n' ';' <"$log")" = "$tools_install" ] || fail "$distro: install ran $(tr '\n' ';' <"$log")"
    ! grep -q '^run-parts: ' <<<"$out" || fail "$distro: a hook failed, and install went on: $out"
    for f in $built; do
        gives_override "$r$f" || fail "$distro: after install $f does not give the override: $(cat "$r$f")"
    done
    expect_refused "installed already" --root "$r" install HDMI-A-1 "$edid"
    expect_ok --root "$r" status HDMI-A-1
    [[ $out == *"installed: $token"* ]] || fail "$distro: status does not show the install: $out"
    : >"$log"
    mid=$(snapshot "$r")
    expect_ok --root "$r" --dry-run remove HDMI-A-1
    [ "$(snapshot "$r")" = "$mid" ] || fail "$distro: remove --dry-run changed files"
    dry_out=$out
    expect_ok --root "$r" remove card0-HDMI-A-1
    # Its actions and what it keeps; not what the tools print.
    [ "$(grep -E '^(\+|kept) ' <<<"$dry_out")" = "$(grep -E '^(\+|kept) ' <<<"$out")" ] ||
        fail "$distro: remove --dry-run printed: $dry_out"
    [ "$(snapshot "$r")" = "$before" ] || fail "$distro: remove left: $(diff <(echo "$before") <(snapshot "$r"))"
    [ "$(tr '\n' ';' <"$log")" = "$tools_remove" ] || fail "$distro: remove ran $(tr '\n' ';' <"$log")"
    ! grep -q '^run-parts: ' <<<"$out" || fail "$distro: a hook failed, and remove went on: $out"
    echo "$distro: install and remove give back every file"
done <<TABLE
debian|/etc/default/grub|/lib/firmware/edid/edid-override-HDMI-A-1.bin /etc/initramfs-tools/hooks/edid-override-HDMI-A-1|/boot/grub/grub.cfg|update-initramfs -u -k all;update-grub;|update-initramfs -u -k all;update-grub;
fedora||/etc/dracut.conf.d/edid-override-HDMI-A-1.conf|/boot/initramfs-6.12.0-test.img /boot/loader/entries/test-6.12.0.conf /etc/kernel/cmdline|dracut -f --regenerate-all;grubby --update-kernel=ALL --args=$token;|grubby --update-kernel=ALL --remove-args=drm.edid_firmware;dracut -f --regenerate-all;
fedora-spaced||/etc/dracut.conf.d/edid-override-HDMI-A-1.conf|/boot/initramfs-6.12.0-test.img /boot/loader/entries/test-6.12.0.conf /etc/kernel/cmdline|dracut -f --regenerate-all;grubby --update-kernel=ALL --args=$token;|grubby --update-kernel=ALL --remove-args=drm.edid_firmware;dracut -f --regenerate-all;
debian-sdboot|/etc/kernel/cmdline|/usr/lib/firmware/edid/edid-override-HDMI-A-1.bin /etc/dracut.conf.d/edid-override-HDMI-A-1.conf|/efi/$machine_id/6.12.0-test/initrd /efi/loader/entries/$machine_id-6.12.0-test.conf|NO_POST_UPDATE_HOOKS=1 dracut -f --regenerate-all;kernel-install add 6.12.0-test $work/debian-sdboot/usr/lib/modules/6.12.0-test/vmlinuz;|NO_POST_UPDATE_HOOKS=1 dracut -f --regenerate-all;kernel-install add 6.12.0-test $work/debian-sdboot/usr/lib/modules/6.12.0-test/vmlinuz;
arch-grub|/etc/default/grub|/etc/mkinitcpio.conf.d/edid-override-HDMI-A-1.conf|/boot/initramfs-linux.img /boot/grub/grub.cfg|mkinitcpio -P;grub-mkconfig -o $work/arch-grub/boot/grub/grub.cfg;|mkinitcpio -P;grub-mkconfig -o $work/arch-grub/boot/grub/grub.cfg;
arch-sdboot|/etc/kernel/cmdline|/etc/mkinitcpio.conf.d/edid-override-HDMI-A-1.conf|/boot/initramfs-linux.img /boot/$machine_id/6.12.0-arch1/initrd /boot/loader/entries/$machine_id-6.6.0-lts.conf|mkinitcpio -P;kernel-install add 6.12.0-arch1 $work/arch-sdboot/usr/lib/modules/6.12.0-arch1/vmlinuz;kernel-install add 6.6.0-lts $work/arch-sdboot/usr/lib/modules/6.6.0-lts/vmlinuz;|mkinitcpio -P;kernel-install add 6.12.0-arch1 $work/arch-sdboot/usr/lib/modules/6.12.0-arch1/vmlinuz;kernel-install add 6.6.0-lts $work/arch-sdboot/usr/lib/modules/6.6.0-lts/vmlinuz;
arch-mixed|/efi/loader/entries/arch.conf|/etc/mkinitcpio.conf.d/edid-override-HDMI-A-1.conf|/boot/initramfs-linux.img /efi/$machine_id/6.12.0-arch1/initrd /efi/loader/entries/$machine_id-6.12.0-arch1.conf|mkinitcpio -P;mkinitcpio -k $work/arch-mixed/usr/lib/modules/6.12.0-arch1/vmlinuz -g $work/arch-mixed/efi/$machine_id/6.12.0-arch1/initrd;|mkinitcpio -P;mkinitcpio -k $work/arch-mixed/usr/lib/modules/6.12.0-arch1/vmlinuz -g $work/arch-mixed/efi/$machine_id/6.12.0-arch1/initrd;
arch-entries|/efi/loader/entries/arch.conf|/etc/mkinitcpio.conf.d/edid-override-HDMI-A-1.conf|/boot/initramfs-linux.img|mkinitcpio -P;|mkinitcpio -P;
TABLE

# status tells a file made and gone since from one in force until the next
# boot, whose file remove took.
r=$work/status
make_system "$r" debian
expect_ok --root "$r" install HDMI-A-1 "$edid"
rm "$r/lib/firmware/edid/edid-override-HDMI-A-1.bin"
expect_ok --root "$r" status HDMI-A-1
[[ $out == *"made, but gone: /lib/firmware/edid/edid-override-HDMI-A-1.bin"* ]] || fail "status does not see the file gone: $out"
expect_ok --root "$r" remove HDMI-A-1
sed -i "s|\$| $token|" "$r/proc/cmdline"
expect_ok --root "$r" status HDMI-A-1
[[ $out == *"whose file is gone since the boot: in force until the next boot"* && $out != *"reboot for"* ]] ||
    fail "status after remove: $out"

# Debian's dracut ends with status 0 whatever the hooks of
# /etc/initramfs/post-update.d do: one that fails is a failure of install.
r=$work/hook
make_system "$r" fedora
before=$(snapshot "$r")
mkdir -p "$r/etc/initramfs/post-update.d"
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "flash failed for $1" >&2\nexit 1\n' >"$r/etc/initramfs/post-update.d/flash"
chmod +x "$r/etc/initramfs/post-update.d/flash"
expect_refused "a hook of /etc/initramfs/post-update.d that dracut ran failed (run-parts, above), though dracut ended with status 0; what was changed so far is recorded: edid-override remove HDMI-A-1 undoes it" \
    --root "$r" install HDMI-A-1 "$edid"
[[ $out == *"flash failed for 6.12.0-test"* && $out != *installed:* ]] || fail "a failing hook: $out"
rm -r "$r/etc/initramfs"
expect_ok --root "$r" remove HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "after a failing hook: $(diff <(echo "$before") <(snapshot "$r"))"
echo "a failing hook of dracut's is a failure of install, which remove undoes"

# mkinitcpio fails for a FILES entry that is missing: the firmware file
# deleted by hand leaves no entry that every run of mkinitcpio fails for;
# a user's entry that is missing is refused before anything changes, and
# the advice works.
r=$work/files
make_system "$r" arch-grub
before=$(snapshot "$r")
expect_ok --root "$r" install HDMI-A-1 "$edid"
rm "$r/usr/lib/firmware/edid/edid-override-HDMI-A-1.bin"
LOG='' "$r/usr/bin/mkinitcpio" -P 2>&1 || fail "mkinitcpio fails once the firmware file is gone"
expect_ok --root "$r" install DP-1 "$edid"
rm "$r/etc/crypttab"
mid=$(snapshot "$r")
expect_refused "names /etc/crypttab, which is missing, and mkinitcpio fails for it: put it back or take it out of FILES, then run: edid-override remove DP-1" \
    --root "$r" remove DP-1
: >"$r/etc/crypttab"
expect_ok --root "$r" remove DP-1
expect_ok --root "$r" remove HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "mkinitcpio without the firmware file: $(diff <(echo "$before") <(snapshot "$r"))"
rm "$r/etc/crypttab"
before=$(snapshot "$r")
expect_refused "FILES of mkinitcpio names /etc/crypttab, which is missing, and mkinitcpio fails for it: nothing changed" \
    --root "$r" install HDMI-A-1 "$edid"
[ "$(snapshot "$r")" = "$before" ] || fail "a refusal for a missing FILES entry changed files"
: >"$r/etc/crypttab"
expect_ok --root "$r" install HDMI-A-1 "$edid"
echo "mkinitcpio: the firmware file gone fails no run; a missing entry of the user's is refused, and the advice works"

# --- two displays, under bash as well as sh ----------------------------------
# One drm.edid_firmware= with both entries wherever the boot reads it; the
# remove of one keeps the other; the Windows entry is never touched.
hdmi=HDMI-A-1:edid/edid-override-HDMI-A-1.bin dp=DP-1:edid/edid-override-DP-1.bin
shell='bash'
for distro in debian fedora arch-grub arch-sdboot arch-entries; do
    r=$work/two-$distro
    make_system "$r" "$distro"
    before=$(snapshot "$r")
    windows=$(cat "$r"/*/loader/entries/windows.conf 2>/dev/null || true)
    expect_ok --root "$r" install HDMI-A-1 "$edid"
    expect_ok --root "$r" install DP-1 "$edid"
    [[ $out == *"installed: drm.edid_firmware=$hdmi,$dp from the next boot on"* ]] || fail "$distro: the second install said: $out"
    [ "$(boot_params "$r" "$distro")" = "drm.edid_firmware=$hdmi,$dp" ] ||
        fail "$distro: with two displays the boot gets: $(boot_params "$r" "$distro")"
    [ "$(cat "$r"/*/loader/entries/windows.conf 2>/dev/null || true)" = "$windows" ] || fail "$distro: the Windows entry was edited"
    expect_ok --root "$r" status
    [[ $out == *$'HDMI-A-1:\n  installed: drm.edid_firmware='"$hdmi"* && $out == *$'DP-1:\n  installed: drm.edid_firmware='"$dp"* ]] ||
        fail "$distro: status does not show both: $out"
    expect_refused "installed already" --root "$r" install DP-1 "$edid"
    expect_ok --root "$r" remove HDMI-A-1
    [ "$(boot_params "$r" "$distro")" = "drm.edid_firmware=$dp" ] ||
        fail "$distro: after the remove of one the boot gets: $(boot_params "$r" "$distro")"
    [ -f "$(find "$r" -name edid-override-DP-1.bin ! -path '*/var/lib/*')" ] || fail "$distro: the remove of HDMI-A-1 took DP-1's file"
    expect_ok --root "$r" remove DP-1
    [ "$(snapshot "$r")" = "$before" ] || fail "$distro: two installs removed left: $(diff <(echo "$before") <(snapshot "$r"))"
    echo "$distro: two displays share one parameter, and each remove takes only its own"
done
shell='sh'

# --- the kernels installed later --------------------------------------------
# kernel-install gives a new kernel's entry /etc/kernel/cmdline, else the
# running command line, which has the parameter only from the next boot on;
# its initramfs reads the drop-in. After remove, a new kernel gets neither.
# On Fedora grubby keeps /etc/kernel/cmdline, and makes it where it is
# missing (from the last entry, as it was): remove takes the one it made.
# distribution | the new kernel's entry | its initramfs | how often the
# entry has the parameter before the next boot
while IFS='|' read -r distro entry image want; do
    r=$work/later-$distro
    make_system "$r" "${distro%-without-cmdline}"
    [ "$distro" = "${distro%-without-cmdline}" ] || rm "$r/etc/kernel/cmdline"
    mkdir -p "$r/usr/lib/modules/6.13.0-new"
    : >"$r/usr/lib/modules/6.13.0-new/vmlinuz"
    : >"$r/usr/lib/modules/6.13.0-new/modules.dep"
    before=$(snapshot "$r")
    add_new() { LOG='' "$r/usr/bin/kernel-install" add 6.13.0-new "$r/usr/lib/modules/6.13.0-new/vmlinuz"; }
    expect_ok --root "$r" install HDMI-A-1 "$edid"
    add_new
    got=$(grep -c "drm.edid_firmware=$hdmi" "$r$entry" || true)
    [ "$got" = "$want" ] || fail "$distro: a kernel installed after install has the parameter $got times: $(cat "$r$entry")"
    gives_override "$r$image" || fail "$distro: the initramfs of a kernel installed after install lacks the EDID"
    # The next boot, then a kernel installed after it.
    sed -i "s|\$| drm.edid_firmware=$hdmi|" "$r/proc/cmdline"
    add_new
    grep -q "drm.edid_firmware=$hdmi" "$r$entry" || fail "$distro: a kernel installed after the boot lacks it"
    expect_ok --root "$r" remove HDMI-A-1
    ! grep -rq drm.edid_firmware "$r${entry%/*}" || fail "$distro: remove left: $(grep -r drm.edid_firmware "$r${entry%/*}")"
    # The boot after remove, then a kernel installed after it.
    sed -i "s| drm.edid_firmware=$hdmi||" "$r/proc/cmdline"
    add_new
    if gives_override "$r$entry" || gives_override "$r$image"; then
        fail "$distro: a kernel installed after remove gets the override: $(cat "$r$entry" "$r$image")"
    fi
    LOG='' "$r/usr/bin/kernel-install" remove 6.13.0-new
    # The entry token's directory that kernel-install made for the new kernel, and keeps.
    [ "$distro" != arch-entries ] || rmdir "$r/efi/$machine_id"
    [ "$(snapshot "$r")" = "$before" ] || fail "$distro: later kernels: $(diff <(echo "$before") <(snapshot "$r"))"
done <<TABLE
fedora|/boot/loader/entries/$machine_id-6.13.0-new.conf|/boot/initramfs-6.13.0-new.img|1
fedora-without-cmdline|/boot/loader/entries/$machine_id-6.13.0-new.conf|/boot/initramfs-6.13.0-new.img|1
arch-sdboot|/boot/loader/entries/$machine_id-6.13.0-new.conf|/boot/$machine_id/6.13.0-new/initrd|1
arch-entries|/efi/loader/entries/$machine_id-6.13.0-new.conf|/efi/$machine_id/6.13.0-new/initrd|0
TABLE
echo "kernels installed later: their entries get the parameter from /etc/kernel/cmdline or the running command line, their initramfs the EDID, and neither after remove"

# --- the Debian initramfs hook, with initramfs-tools' own functions ---------
hook_functions=/usr/share/initramfs-tools/hook-functions
if [ -f "$hook_functions" ]; then
    r=$work/debian
    expect_ok --root "$r" install HDMI-A-1 "$edid"
    hook=$r/etc/initramfs-tools/hooks/edid-override-HDMI-A-1
    [ -x "$hook" ] || fail "the hook is not executable"
    # As mkinitramfs runs it; the firmware path of the copy in place of the system's.
    sed "s|^edid=|edid=$r|" "$hook" >"$work/hook"
    chmod +x "$work/hook"
    for run in 1 2; do
        DESTDIR=$work/initramfs verbose=n version=6.1.0-test "$work/hook" ||
            fail "the hook ended with $? (run $run)"
    done
    copied=$(find "$work/initramfs" -type f -name edid-override-HDMI-A-1.bin)
    if [ -z "$copied" ] || ! cmp -s "$copied" "$edid"; then
        fail "the hook did not copy the EDID: $(find "$work/initramfs" -type f)"
    fi
    rm -f "$r/lib/firmware/edid/edid-override-HDMI-A-1.bin"
    rm -rf "$work/initramfs"
    DESTDIR=$work/initramfs verbose=n version=6.1.0-test "$work/hook" ||
        fail "the hook fails once the EDID file is gone"
    [ -z "$(find "$work/initramfs" -type f 2>/dev/null)" ] || fail "the hook copied a file that is gone"
    expect_ok --root "$r" remove HDMI-A-1
    echo "the hook copies the EDID, and does nothing once it is gone"
else
    echo "$hook_functions not found (Debian: initramfs-tools-core): the hook is not run"
fi

# --- what install refuses, changing nothing --------------------------------
cat "$data/0075A7E3DDB3.bin" "$data/07DCE6E7B027.bin" >"$work/two-edids.bin"
head -c 128 "$data/0075A7E3DDB3.bin" >"$work/short.bin"
cp "$edid" "$work/bad-checksum.bin"
printf '\x42' | dd of="$work/bad-checksum.bin" bs=1 seek=20 conv=notrunc 2>/dev/null
own=drm.edid_firmware=DP-1:edid/own.bin
# distribution | how the system is changed | the EDID | what the refusal says
while IFS='|' read -r distro change file says; do
    r=$work/refuse
    rm -rf "$r"
    make_system "$r" "$distro"
    (cd "$r" && eval "$change")
    before=$(snapshot "$r")
    : >"$log"
    expect_refused "$says" --root "$r" install HDMI-A-1 "$file"
    [ "$(snapshot "$r")" = "$before" ] || fail "the refusal ($says) changed files"
    [ ! -s "$log" ] || fail "the refusal ($says) ran $(cat "$log")"
done <<TABLE
debian|sed -i 's#"quiet"#"quiet $own"#' etc/default/grub|$edid|drm.edid_firmware=DP-1:edid/own.bin,HDMI-A-1:edid/edid-override-HDMI-A-1.bin
debian|sed -i 's#"quiet"#"quiet drm.edid_firmware=DP-1:edid/own.bin,HDMI-A:edid/tv.bin"#' etc/default/grub|$edid|put the EDID into the file it names instead (sudo install -m 644 $edid /lib/firmware/edid/tv.bin)
debian|sed -i 's#^GRUB_CMDLINE_LINUX=""#GRUB_CMDLINE_LINUX="$own"#' etc/default/grub|$edid|has drm.edid_firmware=DP-1
debian|echo 'GRUB_CMDLINE_LINUX="\$GRUB_CMDLINE_LINUX $own"' >etc/default/grub.d/own.cfg|$edid|/etc/default/grub.d/own.cfg has drm.edid_firmware=DP-1
debian|sed -i 's#quiet\$#quiet $own#' proc/cmdline|$edid|/proc/cmdline has drm.edid_firmware=DP-1
debian|echo 'DP-1:edid/own.bin' >sys/module/drm/parameters/edid_firmware|$edid|parameters/edid_firmware has
debian|echo 'options drm edid_firmware=DP-1:edid/own.bin' >etc/modprobe.d/edid.conf|$edid|sets edid_firmware already
debian|echo 'GRUB_CMDLINE_LINUX_DEFAULT="splash"' >etc/default/grub.d/zzz-last.cfg|$edid|sets GRUB_CMDLINE_LINUX_DEFAULT after
debian|mkdir -p lib/firmware/edid && echo mine >lib/firmware/edid/edid-override-HDMI-A-1.bin|$edid|exists already
debian|echo mine >etc/initramfs-tools/hooks/edid-override-HDMI-A-1|$edid|exists already
debian|rm usr/sbin/update-grub usr/sbin/grub-mkconfig|$edid|no boot loader found
debian|rm usr/sbin/update-initramfs|$edid|no initramfs tool found
debian|ln -s /tmp var/lib/edid-override|$edid|is not a directory
debian|mkdir -m 777 var/lib/edid-override|$edid|others may write it
debian|true|$work/two-edids.bin|byte 126 announces 256 bytes but the file has 512
debian|true|$work/short.bin|byte 126 announces 256 bytes but the file has 128
debian|true|$work/bad-checksum.bin|checksum of its base block is wrong
debian|true|$data/D82B6CDA74B2.bin|its HDMI Forum EEODB announces 384 bytes and byte 126 256
debian|true|$data/../../examples/README.md|is refused
debian|true|$work/missing.bin|not a regular file
fedora|sed -i 's#quiet\$#quiet $own#' boot/loader/entries/test-6.12.0.conf|$edid|has drm.edid_firmware=DP-1
fedora|echo 'install_optional_items=" /etc/hosts "' >etc/dracut.conf.d/zz-own.conf|$edid|sets install_optional_items after
fedora|echo 'GRUB_CMDLINE_LINUX_DEFAULT="mitigations=off"' >>etc/default/grub|$edid|has a line GRUB_CMDLINE_LINUX_DEFAULT=, which grubby would overwrite
arch-grub|echo 'FILES=(/etc/hosts)' >etc/mkinitcpio.conf.d/zz-own.conf|$edid|sets FILES after
arch-grub|rmdir etc/mkinitcpio.conf.d|$edid|reads no /etc/mkinitcpio.conf.d
arch-sdboot|sed -i 's#quiet\$#quiet $own#' etc/kernel/cmdline|$edid|/etc/kernel/cmdline has drm.edid_firmware=DP-1
TABLE
r=$work/refuse
rm -rf "$r"
make_system "$r" debian
for bad in 'HDMI-A-1;rm' '../HDMI-A-1' '-HDMI' 'HDMI A' 'HDMI-A-9'; do
    before=$(snapshot "$r")
    run --root "$r" install "$bad" "$edid"
    [ $status -ne 0 ] || fail "install $bad was not refused"
    [ "$(snapshot "$r")" = "$before" ] || fail "install $bad changed files"
done
run --root "$r" frobnicate
[ $status -eq 2 ] || fail "an unknown command ended with $status"
echo "install refuses without a change: the user's own drm.edid_firmware=, a drop-in that overrides, files it did not make, unknown tools, EDIDs the kernel refuses, bad names"

# --- /etc/default/grub as users write it -----------------------------------
# GRUB_CMDLINE_LINUX_DEFAULT as it is (- for no such line); then the value
# grub-mkconfig must read after install.
r=$work/grub
while IFS='|' read -r line value; do
    rm -rf "$r"
    make_system "$r" debian
    if [ "$line" = - ]; then
        sed -i '/^GRUB_CMDLINE_LINUX_DEFAULT=/d' "$r/etc/default/grub"
    else
        sed -i "s|^GRUB_CMDLINE_LINUX_DEFAULT=.*|GRUB_CMDLINE_LINUX_DEFAULT=$line|" "$r/etc/default/grub"
    fi
    LOG='' "$r/usr/sbin/update-grub"
    before=$(snapshot "$r")
    expect_ok --root "$r" install HDMI-A-1 "$edid"
    # shellcheck source=/dev/null
    got=$(. "$r/etc/default/grub"; printf %s "$GRUB_CMDLINE_LINUX_DEFAULT")
    [ "$got" = "$value" ] || fail "after install, $line reads as [$got]"
    expect_ok --root "$r" remove HDMI-A-1
    [ "$(snapshot "$r")" = "$before" ] || fail "the remove of $line left: $(cat "$r/etc/default/grub")"
done <<TABLE
"quiet splash"|$token quiet splash
""|$token 
'quiet'|$token quiet
quiet|$token quiet
|$token 
-| $token
TABLE
# A cloud image's drop-in that sets the value after /etc/default/grub: a
# drop-in of edid-override's, read after it, extends it instead.
rm -rf "$r"
make_system "$r" debian
echo 'GRUB_CMDLINE_LINUX_DEFAULT="console=tty1 console=ttyS0"' >"$r/etc/default/grub.d/50-cloudimg-settings.cfg"
LOG='' "$r/usr/sbin/update-grub"
before=$(snapshot "$r")
expect_ok --root "$r" install HDMI-A-1 "$edid"
cmp -s "$r/etc/default/grub" "$work/debian/etc/default/grub" || fail "install edited /etc/default/grub under a drop-in"
# shellcheck source=/dev/null
got=$(set +u; . "$r/etc/default/grub"; for f in "$r"/etc/default/grub.d/*.cfg; do . "$f"; done; printf %s "$GRUB_CMDLINE_LINUX_DEFAULT")
[ "$got" = "console=tty1 console=ttyS0 $token" ] || fail "under a cloud drop-in, grub-mkconfig reads [$got]"
expect_ok --root "$r" status
[[ $out == *"as grub-mkconfig reads it: holds the parameter"* ]] || fail "status does not see the parameter: $out"
expect_ok --root "$r" remove HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "the remove under a cloud drop-in left: $(diff <(echo "$before") <(snapshot "$r"))"
# A file without its last line end, and a later edit of another line that
# remove keeps.
rm -rf "$r"
make_system "$r" debian
printf 'GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT="quiet"' >"$r/etc/default/grub"
LOG='' "$r/usr/sbin/update-grub"
before=$(snapshot "$r")
expect_ok --root "$r" install HDMI-A-1 "$edid"
expect_ok --root "$r" remove HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "a file without its last line end was not given back"
expect_ok --root "$r" install HDMI-A-1 "$edid"
sed -i 's/^GRUB_DEFAULT=0/GRUB_DEFAULT=saved/' "$r/etc/default/grub"
expect_ok --root "$r" remove HDMI-A-1
[ "$(cat "$r/etc/default/grub")" = $'GRUB_DEFAULT=saved\nGRUB_CMDLINE_LINUX_DEFAULT="quiet"' ] ||
    fail "remove after another edit gave: $(cat "$r/etc/default/grub")"
# The user's edit of the line install made: remove changes nothing and says
# what to do; done to the letter, remove finishes and a new install works.
rm -rf "$r"
make_system "$r" debian
chmod 600 "$r/etc/default/grub"
expect_ok --root "$r" install HDMI-A-1 "$edid"
[ "$(stat -c %a "$r/etc/default/grub")" = 600 ] || fail "install did not keep the mode of /etc/default/grub"
[ "$(stat -c %a "$r/var/lib/edid-override")" = 700 ] || fail "the state directory is not 0700"
sed -i "s|$token quiet|$token quiet splash|" "$r/etc/default/grub"
before=$(snapshot "$r")
expect_refused "take $token out of it by hand, then run: edid-override remove HDMI-A-1" --root "$r" remove HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "a refused remove changed files"
sed -i "s|$token ||" "$r/etc/default/grub"
expect_ok --root "$r" remove HDMI-A-1
[ -z "$(find "$r" -name '*edid-override*')" ] || fail "remove after the advice left: $(find "$r" -name '*edid-override*')"
grep -qx 'GRUB_CMDLINE_LINUX_DEFAULT="quiet splash"' "$r/etc/default/grub" || fail "the user's line is gone: $(cat "$r/etc/default/grub")"
expect_ok --root "$r" install HDMI-A-1 "$edid"
echo changed >>"$r/lib/firmware/edid/edid-override-HDMI-A-1.bin"
before=$(snapshot "$r")
expect_refused "move it elsewhere, then run: edid-override remove HDMI-A-1" --root "$r" remove HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "a refused remove changed files"
mv "$r/lib/firmware/edid/edid-override-HDMI-A-1.bin" "$work/kept.bin"
expect_ok --root "$r" remove HDMI-A-1
[ -z "$(find "$r" -name '*edid-override*')" ] || fail "remove after the advice left: $(find "$r" -name '*edid-override*')"
expect_refused "installed nothing" --root "$r" remove DP-1
# A commented modprobe.d line is no value.
echo '# options drm edid_firmware=DP-1:edid/own.bin' >"$r/etc/modprobe.d/edid.conf"
expect_ok --root "$r" install HDMI-A-1 "$edid"
echo "GRUB values quoted in every way, and none, come back byte for byte; remove keeps later edits, and where its line or file changed says what to do, which works"

# --- try and reset, on a fake sysfs and debugfs ----------------------------
# Only the plumbing: the files are plain, and the test plays the kernel by
# putting the EDID into the connector's edid.
r=$work/try
make_system "$r" debian
conn=$r/sys/class/drm/card0-HDMI-A-1
override=$r/sys/kernel/debug/dri/0/HDMI-A-1/edid_override
expect_refused "does not show" --root "$r" try HDMI-A-1 "$edid"
cmp -s "$override" "$edid" || fail "try did not write the EDID to edid_override"
[ "$(cat "$conn/status")" = detect ] || fail "try did not write detect to status"
cp "$edid" "$conn/edid"
expect_ok --root "$r" try card0-HDMI-A-1 "$edid"
[[ $out == *"override in force on card0-HDMI-A-1"* ]] || fail "try did not say the override is in force: $out"
expect_ok --root "$r" list
[[ $out == *"card0-HDMI-A-1 "*"256  debugfs, in force"* ]] || fail "list does not show the override: $out"
[[ $out == *"card0-DP-1 "*"disconnected"*" 0  none"* ]] || fail "list does not show DP-1: $out"
: >"$override"
expect_refused "is refused" --root "$r" try HDMI-A-1 "$work/two-edids.bin"
[ ! -s "$override" ] || fail "a refused EDID was written"
expect_ok --root "$r" reset HDMI-A-1
[ "$(cat "$override")" = reset ] || fail "reset wrote: $(cat "$override")"
mkdir -p "$r/sys/class/drm/card1-HDMI-A-1"
echo connected >"$r/sys/class/drm/card1-HDMI-A-1/status"
expect_refused "name it with its card" --root "$r" try HDMI-A-1 "$edid"
mv "$r/sys/kernel/debug" "$r/sys/kernel/debug.off"
expect_refused "mount -t debugfs" --root "$r" try card0-HDMI-A-1 "$edid"
mv "$r/sys/kernel/debug.off" "$r/sys/kernel/debug"
before=$(snapshot "$r")
expect_ok --root "$r" --dry-run try card0-HDMI-A-1 "$edid"
expect_ok --root "$r" --dry-run reset card0-HDMI-A-1
[ "$(snapshot "$r")" = "$before" ] || fail "try or reset --dry-run changed files"
# debugfs takes each write(2) as a whole EDID: each must come in one.
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    for what in "try card0-HDMI-A-1 $edid" "reset card0-HDMI-A-1"; do
        # shellcheck disable=SC2086
        strace -f -y -e trace=write -o "$work/strace" sh "$tool" --root "$r" $what >/dev/null 2>&1 || true
        writes=$(grep -c 'edid_override>' "$work/strace" || true)
        [ "$writes" -eq 1 ] || fail "$what wrote edid_override in $writes calls: $(grep edid_override "$work/strace")"
    done
    grep 'edid_override>' "$work/strace" | grep -q '"reset", 5) = 5' || fail "reset was not the five bytes: $(cat "$work/strace")"
    echo "try and reset write edid_override in one write(2) each"
else
    echo "strace not usable here: the single write is not checked"
fi
echo "try, reset and list work the fake sysfs and debugfs"
