#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The stand-ins of the boot tools against what their sources do, on small
# roots made here: grubby's argument rule and the files it updates, the
# entry and initrd that kernel-install gives a new kernel with and without
# /etc/kernel/cmdline, and the order in which dracut and mkinitcpio read
# their drop-ins.
# Usage: selftest.sh
# A check is "A && B || fail": fail is meant when A or B fails.
# shellcheck disable=SC2015
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../script_support.sh" boot-tools
export LOG=$work/log

if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$here"/grubby "$here"/kernel-install "$here"/dracut "$here"/mkinitcpio "$here"/bootctl \
        "$here"/grub-mkconfig "$here"/update-grub "$here"/update-initramfs "$here"/systemd-boot.post-update ||
        fail "shellcheck finds fault with a stand-in"
fi

# A root with the stand-ins NAME... in usr/bin (grubby in usr/sbin).
new_root() { # dir name...
    local r=$1 t
    shift
    rm -rf "$r"
    mkdir -p "$r/usr/bin" "$r/usr/sbin" "$r/etc/kernel" "$r/proc/sys/kernel" "$r/usr/lib/firmware/edid"
    for t; do
        if [ "$t" = grubby ]; then cp "$here/$t" "$r/usr/sbin/"; else cp "$here/$t" "$r/usr/bin/"; fi
    done
    echo 'BOOT_IMAGE=/vmlinuz-6.12.0 root=/dev/sda2 ro  initrd=\initrd.img quiet' >"$r/proc/cmdline"
    echo 6.12.0 >"$r/proc/sys/kernel/osrelease"
    echo 0123456789abcdef0123456789abcdef >"$r/etc/machine-id"
    printf 'NAME="Fedora Linux"\nVERSION="41"\nID=fedora\nPRETTY_NAME="Fedora Linux 41"\n' >"$r/etc/os-release"
    echo edid >"$r/usr/lib/firmware/edid/x.bin"
}
run() { # command...: status and output kept
    set +e
    out=$("$@" 2>&1)
    status=$?
    set -e
}
fw=/usr/lib/firmware/edid/x.bin
fw_sum=$(echo edid | sha256sum | cut -d' ' -f1)
tok=drm.edid_firmware=HDMI-A-1:edid/x.bin

# --- grubby: update_args on one entry -----------------------------------------
# options before | grubby's arguments | options after
r=$work/fedora
while IFS='|' read -r before args after; do
    new_root "$r" grubby
    mkdir -p "$r/boot/loader/entries"
    printf 'title Fedora\nversion 6.12.0\nlinux /vmlinuz-6.12.0\noptions %s\n' "$before" >"$r/boot/loader/entries/a-6.12.0.conf"
    # shellcheck disable=SC2086
    "$r/usr/sbin/grubby" --update-kernel=ALL $args
    got=$(sed -n 's/^options //p' "$r/boot/loader/entries/a-6.12.0.conf")
    [ "$got" = "$after" ] || fail "grubby $args on [$before] gave [$got], not [$after]"
done <<TABLE
root=/dev/sda1 ro rhgb quiet|--args=$tok|root=/dev/sda1 ro rhgb quiet $tok
root=/dev/sda1 drm.edid_firmware=DP-1:edid/a.bin  ro quiet|--args=$tok|root=/dev/sda1 ro quiet $tok
root=/dev/sda1 ro $tok quiet|--remove-args=drm.edid_firmware|root=/dev/sda1 ro quiet
root=/dev/sda1 ro drm.edid_firmware quiet|--remove-args=drm.edid_firmware|root=/dev/sda1 ro quiet
root=/dev/sda1 ro a=1 quiet|--remove-args=a=2|root=/dev/sda1 ro a=1 quiet
TABLE

# --- grubby --update-kernel=ALL: every entry, GRUB_CMDLINE_LINUX, /etc/kernel/cmdline
new_root "$r" grubby
mkdir -p "$r/boot/loader/entries" "$r/etc/default"
printf 'title Fedora (6.9.0)\nversion 6.9.0\nlinux /vmlinuz-6.9.0\ninitrd /initramfs-6.9.0.img\noptions root=UUID=1 ro rhgb quiet\n' \
    >"$r/boot/loader/entries/m-6.9.0.conf"
printf 'title Fedora (6.12.0)\nversion 6.12.0\nlinux /vmlinuz-6.12.0\ninitrd /initramfs-6.12.0.img\noptions root=UUID=1 ro quiet\n' \
    >"$r/boot/loader/entries/m-6.12.0.conf"
printf 'GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX="rhgb quiet"\nGRUB_ENABLE_BLSCFG=true\n' >"$r/etc/default/grub"
cp -r "$r/boot" "$work/boot.before"
cp "$r/etc/default/grub" "$work/grub.before"
"$r/usr/sbin/grubby" --info=ALL >"$work/info"
[ "$(sed -n 's/^id=//p' "$work/info" | tr '\n' ' ')" = '"m-6.12.0" "m-6.9.0" ' ] ||
    fail "grubby --info=ALL does not list the entries newest first: $(cat "$work/info")"
grep -qx 'args="ro quiet"' "$work/info" && grep -qx 'root="UUID=1"' "$work/info" ||
    fail "grubby --info=ALL does not give root= apart: $(cat "$work/info")"
: >"$LOG"
"$r/usr/sbin/grubby" --update-kernel=ALL "--args=$tok"
[ "$(cat "$LOG")" = "grubby --update-kernel=ALL --args=$tok" ] || fail "grubby logged: $(cat "$LOG")"
grep -qx "options root=UUID=1 ro rhgb quiet $tok" "$r/boot/loader/entries/m-6.9.0.conf" &&
    grep -qx "options root=UUID=1 ro quiet $tok" "$r/boot/loader/entries/m-6.12.0.conf" ||
    fail "grubby did not update every entry: $(cat "$r"/boot/loader/entries/*)"
grep -qx "GRUB_CMDLINE_LINUX=\"rhgb quiet $tok\"" "$r/etc/default/grub" ||
    fail "grubby did not update GRUB_CMDLINE_LINUX: $(cat "$r/etc/default/grub")"
# Missing, it is made from the last entry (the oldest kernel) as it was.
[ "$(cat "$r/etc/kernel/cmdline")" = "root=UUID=1 ro rhgb quiet $tok" ] ||
    fail "grubby made /etc/kernel/cmdline as: $(cat "$r/etc/kernel/cmdline")"
"$r/usr/sbin/grubby" --update-kernel=ALL --remove-args=drm.edid_firmware
diff -r "$work/boot.before" "$r/boot" >/dev/null || fail "the entries after --remove-args differ"
cmp -s "$work/grub.before" "$r/etc/default/grub" || fail "/etc/default/grub after --remove-args: $(cat "$r/etc/default/grub")"
[ "$(cat "$r/etc/kernel/cmdline")" = "root=UUID=1 ro rhgb quiet" ] ||
    fail "after --remove-args /etc/kernel/cmdline is: $(cat "$r/etc/kernel/cmdline")"
# An empty GRUB_CMDLINE_LINUX is left as it is; its pattern also takes
# GRUB_CMDLINE_LINUX_DEFAULT, which becomes a second GRUB_CMDLINE_LINUX.
printf 'GRUB_CMDLINE_LINUX=""\n' >"$r/etc/default/grub"
"$r/usr/sbin/grubby" --update-kernel=ALL "--args=$tok"
[ "$(cat "$r/etc/default/grub")" = 'GRUB_CMDLINE_LINUX=""' ] || fail "grubby changed an empty GRUB_CMDLINE_LINUX"
printf 'GRUB_CMDLINE_LINUX="quiet"\nGRUB_CMDLINE_LINUX_DEFAULT="splash"\n' >"$r/etc/default/grub"
"$r/usr/sbin/grubby" --update-kernel=ALL --remove-args=drm.edid_firmware
[ "$(cat "$r/etc/default/grub")" = $'GRUB_CMDLINE_LINUX="quiet"\nGRUB_CMDLINE_LINUX="quiet"' ] ||
    fail "grubby's GRUB_CMDLINE_LINUX pattern: $(cat "$r/etc/default/grub")"
echo "grubby: each argument added last or removed wherever it is, in every entry, GRUB_CMDLINE_LINUX and /etc/kernel/cmdline"

# --- kernel-install on Fedora: 20-grub, 50-dracut, 90-loaderentry (layout other)
new_root "$r" kernel-install dracut
mkdir -p "$r/usr/lib/kernel/install.d" "$r/boot/loader/entries" "$r/etc/dracut.conf.d" "$r/usr/lib/modules/6.13.0"
touch "$r"/usr/lib/kernel/install.d/{20-grub,50-dracut,90-loaderentry}.install
echo kernel >"$r/usr/lib/modules/6.13.0/vmlinuz"
printf 'install_optional_items+=" %s /usr/lib/firmware/edid/gone.bin "\n' "$fw" >"$r/etc/dracut.conf.d/e.conf"
entry=$r/boot/loader/entries/0123456789abcdef0123456789abcdef-6.13.0.conf
# /etc/kernel/cmdline (every line) | the options line of the entry
while IFS='|' read -r cmdline options; do
    rm -f "$r/etc/kernel/cmdline"
    [ "$cmdline" = - ] || printf '%b' "$cmdline" >"$r/etc/kernel/cmdline"
    "$r/usr/bin/kernel-install" add 6.13.0 "$r/usr/lib/modules/6.13.0/vmlinuz" || fail "kernel-install add failed"
    grep -qx "options $options" "$entry" || fail "with [$cmdline] the entry is: $(cat "$entry")"
done <<TABLE
-|root=/dev/sda2 ro quiet
root=UUID=1 ro\\n  $tok\\n|root=UUID=1 ro $tok
TABLE
grep -qx 'linux /vmlinuz-6.13.0' "$entry" && grep -qx 'initrd /initramfs-6.13.0.img' "$entry" ||
    fail "the entry does not name the kernel and initramfs: $(cat "$entry")"
[ "$(tail -n +2 "$r/boot/initramfs-6.13.0.img")" = "$fw $fw_sum" ] ||
    fail "dracut's image for the new kernel holds: $(cat "$r/boot/initramfs-6.13.0.img")"
"$r/usr/bin/kernel-install" remove 6.13.0
[ ! -e "$entry" ] && [ ! -e "$r/boot/initramfs-6.13.0.img" ] && [ ! -e "$r/boot/vmlinuz-6.13.0" ] ||
    fail "kernel-install remove left: $(find "$r/boot" -type f)"

# --- kernel-install on Arch's systemd-boot: 50-mkinitcpio, 90-loaderentry (bls)
new_root "$r" kernel-install mkinitcpio bootctl
mkdir -p "$r/usr/lib/kernel/install.d" "$r/boot/EFI" "$r/boot/loader" "$r/etc/mkinitcpio.conf.d" "$r/usr/lib/modules/6.13.0-arch1"
echo type1 >"$r/boot/loader/entries.srel"
touch "$r"/usr/lib/kernel/install.d/{50-mkinitcpio,90-loaderentry}.install
echo kernel >"$r/usr/lib/modules/6.13.0-arch1/vmlinuz"
printf 'NAME="Arch Linux"\nID=arch\nPRETTY_NAME="Arch Linux"\n' >"$r/etc/os-release"
printf 'MODULES=()\nFILES=()\nHOOKS=(base udev)\n' >"$r/etc/mkinitcpio.conf"
printf 'FILES+=(%s)\n' "$fw" >"$r/etc/mkinitcpio.conf.d/e.conf"
[ "$("$r/usr/bin/bootctl" --print-esp-path)" = /boot ] || fail "bootctl does not find the ESP at /boot"
id=0123456789abcdef0123456789abcdef
entry=$r/boot/loader/entries/$id-6.13.0-arch1.conf
: >"$LOG"
while IFS='|' read -r cmdline options; do
    rm -f "$r/etc/kernel/cmdline"
    [ "$cmdline" = - ] || printf '%b' "$cmdline" >"$r/etc/kernel/cmdline"
    "$r/usr/bin/kernel-install" add 6.13.0-arch1 "$r/usr/lib/modules/6.13.0-arch1/vmlinuz" || fail "kernel-install add failed"
    grep -qx "options    $options systemd.machine_id=$id" "$entry" || fail "with [$cmdline] the entry is: $(cat "$entry")"
done <<TABLE
-|root=/dev/sda2 ro quiet
# made by hand\\nroot=UUID=1 rw $tok|root=UUID=1 rw $tok
TABLE
[ "$(sort -u "$LOG")" = "kernel-install add 6.13.0-arch1 $r/usr/lib/modules/6.13.0-arch1/vmlinuz" ] ||
    fail "kernel-install logged: $(cat "$LOG")"
grep -qx "linux      /$id/6.13.0-arch1/linux" "$entry" && grep -qx "initrd     /$id/6.13.0-arch1/initrd" "$entry" ||
    fail "the entry does not name the kernel and initrd: $(cat "$entry")"
[ "$(tail -n +2 "$r/boot/$id/6.13.0-arch1/initrd")" = "$fw $fw_sum" ] ||
    fail "mkinitcpio's initrd for the new kernel holds: $(cat "$r/boot/$id/6.13.0-arch1/initrd")"
"$r/usr/bin/kernel-install" remove 6.13.0-arch1
[ -z "$(find "$r/boot" -type f ! -name entries.srel)" ] && [ ! -e "$r/boot/$id/6.13.0-arch1" ] ||
    fail "kernel-install remove left: $(find "$r/boot")"
echo "kernel-install: a new kernel's entry takes /etc/kernel/cmdline, else the running command line, and the initrd the tools' drop-ins"

# --- dracut and mkinitcpio: the drop-ins in their order ----------------------
new_root "$r" dracut
mkdir -p "$r/etc/dracut.conf.d" "$r/usr/lib/dracut/dracut.conf.d" "$r/lib/modules/6.12.0" "$r/boot"
touch "$r/lib/modules/6.12.0/modules.dep"
: >"$r/etc/dracut.conf"
echo 'install_optional_items+=" /etc/os-release "' >"$r/usr/lib/dracut/dracut.conf.d/10-a.conf"
echo 'install_optional_items+=" /etc/machine-id "' >"$r/usr/lib/dracut/dracut.conf.d/20-b.conf"
echo 'install_optional_items+=" /etc/hostname "' >"$r/etc/dracut.conf.d/20-b.conf"
printf 'install_optional_items+=" %s "\n' "$fw" >"$r/etc/dracut.conf.d/9-e.conf"
: >"$LOG"
"$r/usr/bin/dracut" -f --regenerate-all || fail "dracut --regenerate-all failed"
[ "$(cat "$LOG")" = "dracut -f --regenerate-all" ] || fail "dracut logged: $(cat "$LOG")"
[ "$(tail -n +2 "$r/boot/initramfs-6.12.0.img" | cut -d' ' -f1 | tr '\n' ' ')" = "$fw /etc/os-release " ] ||
    fail "dracut read its drop-ins as: $(cat "$r/boot/initramfs-6.12.0.img")"
echo 'install_optional_items=" /etc/machine-id "' >"$r/etc/dracut.conf.d/99-z.conf"
run "$r/usr/bin/dracut" --regenerate-all
[ $status -ne 0 ] && [[ $out == *"without --force"* ]] || fail "dracut overwrote an image without -f: $out"
"$r/usr/bin/dracut" -f --regenerate-all
[ "$(tail -n +2 "$r/boot/initramfs-6.12.0.img" | cut -d' ' -f1)" = /etc/machine-id ] ||
    fail "a later drop-in's = does not replace the value: $(cat "$r/boot/initramfs-6.12.0.img")"

new_root "$r" mkinitcpio
mkdir -p "$r/etc/mkinitcpio.d" "$r/etc/mkinitcpio.conf.d" "$r/boot"
printf 'FILES=(/etc/os-release)\n' >"$r/etc/mkinitcpio.conf"
run "$r/usr/bin/mkinitcpio" -P
[ $status -eq 1 ] && [[ $out == *"No presets found"* ]] || fail "mkinitcpio -P without presets: $status $out"
echo kernel >"$r/boot/vmlinuz-linux"
printf '%s\n' 'ALL_kver="/boot/vmlinuz-linux"' "PRESETS=('default')" 'default_image="/boot/initramfs-linux.img"' \
    >"$r/etc/mkinitcpio.d/linux.preset"
printf 'FILES+=(%s)\n' "$fw" >"$r/etc/mkinitcpio.conf.d/10-e.conf"
echo 'FILES+=(/etc/machine-id)' >"$r/etc/mkinitcpio.conf.d/9-m.conf"
"$r/usr/bin/mkinitcpio" -P || fail "mkinitcpio -P failed"
[ "$(tail -n +2 "$r/boot/initramfs-linux.img" | cut -d' ' -f1 | tr '\n' ' ')" = "/etc/os-release /etc/machine-id $fw " ] ||
    fail "mkinitcpio read its drop-ins as: $(cat "$r/boot/initramfs-linux.img")"
# A preset's own configuration leaves the drop-ins out.
echo 'default_config="/etc/mkinitcpio.conf"' >>"$r/etc/mkinitcpio.d/linux.preset"
"$r/usr/bin/mkinitcpio" -P
[ "$(tail -n +2 "$r/boot/initramfs-linux.img" | cut -d' ' -f1)" = /etc/os-release ] ||
    fail "with -c mkinitcpio still read the drop-ins: $(cat "$r/boot/initramfs-linux.img")"
echo 'FILES+=(/etc/gone)' >>"$r/etc/mkinitcpio.conf"
run "$r/usr/bin/mkinitcpio" -P
[ $status -eq 1 ] && [[ $out == *"file not found: '/etc/gone'"* ]] && grep -q '^/etc/os-release ' "$r/boot/initramfs-linux.img" ||
    fail "a missing FILES entry: $status $out"
echo "dracut and mkinitcpio read their drop-ins in the order of their names, as their sources do"

# --- Debian 13: dracut 106's post-update hooks, systemd-boot's among them -----
# dracut ends with status 0 whatever they do; systemd-boot's hook runs
# kernel-install add with the image, which 90-loaderentry copies beside the
# kernel, and which fails where dracut wrote the image there already.
new_root "$r" dracut kernel-install bootctl
mkdir -p "$r/usr/lib/kernel/install.d" "$r/etc/initramfs/post-update.d" "$r/efi/EFI/systemd" "$r/efi/loader/entries" \
    "$r/lib/modules/6.12.0" "$r/boot"
touch "$r"/usr/lib/kernel/install.d/{50-dracut,90-loaderentry}.install "$r/lib/modules/6.12.0/modules.dep" "$r/boot/vmlinuz-6.12.0"
echo type1 >"$r/efi/loader/entries.srel"
cp "$here/systemd-boot.post-update" "$r/etc/initramfs/post-update.d/systemd-boot"
id=0123456789abcdef0123456789abcdef
run "$r/usr/bin/dracut" -f --regenerate-all
[ $status -eq 0 ] && [[ $out != *Updating* ]] || fail "the hook ran without systemd-boot installed: $out"
: >"$r/efi/EFI/systemd/systemd-bootx64.efi"
"$r/usr/bin/bootctl" is-installed --quiet || fail "bootctl is-installed does not see systemd-boot"
run "$r/usr/bin/dracut" -f --regenerate-all
[ $status -eq 0 ] && grep -qx "initrd     /$id/6.12.0/initramfs-6.12.0.img" "$r/efi/loader/entries/$id-6.12.0.conf" &&
    cmp -s "$r/boot/initramfs-6.12.0.img" "$r/efi/$id/6.12.0/initramfs-6.12.0.img" ||
    fail "the hook did not hand dracut's image to kernel-install: $out"
rm "$r/efi/loader/entries/$id-6.12.0.conf" "$r/efi/$id/6.12.0/initramfs-6.12.0.img"
run "$r/usr/bin/dracut" -f --regenerate-all
[ $status -eq 0 ] && [ -f "$r/efi/$id/6.12.0/initrd" ] && [[ $out == *"are the same file"*"exited with return code 1"* ]] ||
    fail "dracut's image in the entry's directory: $out"
run env NO_POST_UPDATE_HOOKS=1 "$r/usr/bin/dracut" -f --regenerate-all
[ $status -eq 0 ] && [ -z "$out" ] || fail "NO_POST_UPDATE_HOOKS=1: $out"
echo "dracut: the post-update hooks get each image and their status is lost; systemd-boot's fails on an image beside the kernel"

# --- grub-mkconfig: Debian's reads /etc/default/grub.d, upstream's not ---------
# where the stand-in is | the linux line of the newest kernel
while IFS='|' read -r dir line; do
    new_root "$r"
    mkdir -p "$r/etc/default/grub.d" "$r/boot/grub"
    cp "$here/grub-mkconfig" "$r/$dir/"
    printf 'GRUB_CMDLINE_LINUX_DEFAULT="quiet"\nGRUB_CMDLINE_LINUX=""\n' >"$r/etc/default/grub"
    # shellcheck disable=SC2016
    echo 'GRUB_CMDLINE_LINUX_DEFAULT="$GRUB_CMDLINE_LINUX_DEFAULT splash"' >"$r/etc/default/grub.d/a.cfg"
    : >"$r/boot/vmlinuz-6.1.0"
    : >"$r/boot/vmlinuz-6.12.0"
    "$r/$dir/grub-mkconfig" -o /boot/grub/grub.cfg
    [ "$(sed -n 2p "$r/boot/grub/grub.cfg")" = "$(printf '\tlinux\t%s' "$line")" ] ||
        fail "grub-mkconfig in $dir wrote: $(cat "$r/boot/grub/grub.cfg")"
done <<TABLE
usr/sbin|/boot/vmlinuz-6.12.0 root=/dev/sda2 ro  quiet splash
usr/bin|/boot/vmlinuz-6.12.0 root=/dev/sda2 ro  quiet
TABLE
: >"$LOG"
rm "$r/boot/grub/grub.cfg"
cp "$here/update-grub" "$r/usr/bin/"
"$r/usr/bin/update-grub"
[ "$(cat "$LOG")" = update-grub ] && [ -f "$r/boot/grub/grub.cfg" ] || fail "update-grub ran: $(cat "$LOG")"
echo "grub-mkconfig: Debian's reads /etc/default/grub.d after /etc/default/grub, upstream's does not"
