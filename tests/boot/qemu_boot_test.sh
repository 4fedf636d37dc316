#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian 12's own kernels, 6.1 (its default) and 6.12 (bookworm-security),
# in QEMU with a display that has an EDID (-device VGA,edid=on: the bochs
# driver, connector Virtual-1), with the Debian package of this build
# installed, and proves on each kernel that
#   - edidtrim writes the connector's debugfs edid_override (status 1, silent):
#     the kernel holds the converted file byte for byte, 6.1 at once as the
#     connector's edid, and "reset" gives QEMU's own EDID back; a file the
#     kernel refuses gets the tool's "could not be written." and status 0
#     (6.12), or is taken (6.1);
#   - edid-override try and reset do the same;
#   - without /proc, as nobody, edidtrim makes a new file whole, where 6.1
#     lets no one but a privileged caller name a file made without a name;
# and, on 6.1 booted by GRUB from the guest's own disk, that edid-override
# install puts the override in force at boot, that the firmware file removed
# and the initramfs rebuilt still boot (with the display's own EDID), and that
# edid-override remove leaves every file install touched as it was.
# Usage: qemu_boot_test.sh [BUILD_DIR]   (as root; BUILD_DIR defaults to build)
# Needs qemu-system-x86, debootstrap, fdisk and e2fsprogs, and Debian's archive
# over the network; without them it skips with status 77. The root file system
# is cached as a tarball in $EDIDTRIM_BOOT_CACHE (default
# /var/cache/edidtrim-boot-test; empty for none), keyed by its recipe.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-build}
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
cache=${EDIDTRIM_BOOT_CACHE-/var/cache/edidtrim-boot-test}
boot_timeout=900

start=$SECONDS
skip() { echo "SKIP: $*"; exit 77; }
log() { printf '[%4ds] %s\n' $((SECONDS - start)) "$*"; }
die() { log "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, image files owned by root)"
for tool in qemu-system-x86_64 debootstrap sfdisk mkfs.ext4 chroot cpack; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$build/CPackConfig.cmake" ] || die "no configured build in $build"
build=$(cd "$build" && pwd)
[ -x "$build/edidtrim" ] || die "$build/edidtrim is not built"

work=$(mktemp -d /var/tmp/edidtrim-boot.XXXXXX)
mounts=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    local m
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
    if [ -n "${EDIDTRIM_BOOT_KEEP:-}" ]; then
        echo "kept $work"
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

# The guest's root file system, from Debian's archive. Its drivers come from
# a short list (MODULES=list), so that an initramfs rebuilt inside the slow
# guest takes seconds, and bochs loads from the initramfs, where
# drm.edid_firmware= then needs its file.
packages=(linux-image-amd64 linux-image-6.12-amd64 grub-pc)
make_rootfs() {
    local root=$1
    debootstrap --variant=minbase --include=systemd-sysv,udev,kmod,initramfs-tools,zstd \
        bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || return 1
    printf '%s\n' "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
        "deb $security bookworm-security main" >"$root/etc/apt/sources.list"
    sed -i 's/^MODULES=.*/MODULES=list/' "$root/etc/initramfs-tools/initramfs.conf"
    printf '%s\n' virtio_pci virtio_blk crc32c_generic ext4 bochs >>"$root/etc/initramfs-tools/modules"
    mount -t proc proc "$root/proc" && mounts+=("$root/proc")
    echo 'grub-pc grub-pc/install_devices_empty boolean true' | chroot "$root" debconf-set-selections
    chroot "$root" apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq \
            --no-install-recommends "${packages[@]}" >"$work/apt.log" 2>&1 &&
        chroot "$root" apt-get clean
    local status=$?
    umount "$root/proc"
    return $status
}

root=$work/root
mkdir "$root"
key=$( {
    declare -f make_rootfs
    echo "${packages[*]} $mirror $security"
    debootstrap --version
    # The kernels the archive offers, where the host's lists know them.
    apt-cache policy "${packages[@]:0:2}" 2>/dev/null | grep Candidate || true
} | sha256sum | cut -c1-16)
tarball=${cache:+$cache/rootfs-$key.tar}
if [ -n "$tarball" ] && [ -f "$tarball" ]; then
    tar -C "$root" --numeric-owner --xattrs -xpf "$tarball"
    log "root file system: from the cache $tarball"
else
    make_rootfs "$root" || {
        tail -n 20 "$work"/*.log
        skip "debootstrap or apt-get in the new root failed (no access to $mirror?)"
    }
    if [ -n "$tarball" ]; then
        mkdir -p "$cache"
        rm -f "$cache"/rootfs-*.tar
        tar -C "$root" --numeric-owner --xattrs -cpf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
    fi
    log "root file system: debootstrapped${tarball:+, cached as $tarball}"
fi

# The package as a user installs it.
cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    die "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/package/edidtrim_*.deb)
[ -f "${debs[0]}" ] || die "cpack made no .deb"
cp "${debs[0]}" "$root/tmp/"
chroot "$root" dpkg -i "/tmp/${debs[0]##*/}" >"$work/dpkg.log" 2>&1 || die "dpkg -i failed: $(cat "$work/dpkg.log")"
rm "$root/tmp/${debs[0]##*/}"
log "installed ${debs[0]##*/}"

uuid=$(cat /proc/sys/kernel/random/uuid)
state=$root/var/lib/edidtrim-boot
mkdir -p "$state"
cp "$source_dir/examples/lg-hdmi-tv.bin" "$state/"
# A dump one block too long: the EDID and its last block once more.
{ cat "$source_dir/examples/lg-hdmi-tv.bin"; tail -c 128 "$source_dir/examples/lg-hdmi-tv.bin"; } >"$state/lg-long.bin"
echo k612 >"$state/next"
install -m 755 "$here/guest.sh" "$root/usr/local/sbin/edidtrim-boot-test"
cat >"$root/etc/systemd/system/edidtrim-boot-test.service" <<'EOF'
[Unit]
Description=edidtrim boot test step
After=local-fs.target sys-kernel-debug.mount systemd-udev-settle.service
Wants=systemd-udev-settle.service
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/edidtrim-boot-test

[Install]
WantedBy=multi-user.target
EOF
ln -s ../edidtrim-boot-test.service "$root/etc/systemd/system/multi-user.target.wants/"
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer getty@tty1.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
echo "UUID=$uuid / ext4 errors=remount-ro 0 1" >"$root/etc/fstab"
echo boot-test >"$root/etc/hostname"
sed -i -e 's/^GRUB_TIMEOUT=.*/GRUB_TIMEOUT=0/' \
    -e 's/^GRUB_CMDLINE_LINUX=.*/GRUB_CMDLINE_LINUX="console=ttyS0 panic=-1"/' "$root/etc/default/grub"

# 6.12 boots from outside the disk, so that on the disk GRUB and
# update-initramfs -u find 6.1 alone, Debian 12's default kernel.
k61=$(cd "$root/boot" && ls vmlinuz-6.1.*) k612=$(cd "$root/boot" && ls vmlinuz-6.12.*)
k61=${k61#vmlinuz-} k612=${k612#vmlinuz-}
mkdir "$work/kernels"
cp "$root/boot/vmlinuz-$k61" "$root/boot/initrd.img-$k61" "$work/kernels/"
mv "$root/boot/vmlinuz-$k612" "$root/boot/initrd.img-$k612" "$work/kernels/"
rm -f "$root/boot/config-$k612" "$root/boot/System.map-$k612" "$root/var/lib/initramfs-tools/$k612"
log "kernels: $k61 and $k612"

# The disk, without a loop device: the file system made from the directory
# into an image of the partition's size, written in at the partition's offset.
size_mib=$(($(du -sm "$root" | cut -f1) + 1536))
truncate -s "${size_mib}M" "$work/part.img"
mkfs.ext4 -q -F -U "$uuid" -d "$root" "$work/part.img" "${size_mib}M"
truncate -s $((size_mib + 1))M "$work/disk.img"
echo 'start=2048, type=83, bootable' | sfdisk -q --label dos "$work/disk.img"
dd if="$work/part.img" of="$work/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
rm -rf --one-file-system "$root" "$work/part.img"
log "disk image: ${size_mib} MiB"

# boot STEP KERNEL|grub: one boot of the guest, which runs STEP.
failed=0
declare -A steps_run steps_failed
boot() {
    local step=$1 how=$2 t0=$SECONDS result status
    # shellcheck disable=SC2054 # the commas are QEMU's
    local args=(-machine pc -accel tcg -smp 2 -m 1536 -nodefaults -display none -no-reboot
        -device VGA,edid=on -nic none
        -drive "file=$work/disk.img,format=raw,if=virtio"
        -serial "file:$work/console-$step.log" -serial "file:$work/result-$step.log")
    if [ "$how" != grub ]; then
        args+=(-kernel "$work/kernels/vmlinuz-$how" -initrd "$work/kernels/initrd.img-$how"
            -append "root=UUID=$uuid ro console=ttyS0 panic=-1")
    fi
    log "boot for step $step ($([ "$how" = grub ] && echo "GRUB from the disk" || echo "-kernel $how"))"
    # A guest kernel that panics (panic=-1, and -no-reboot ends QEMU) before
    # the step began is booted again, up to three boots in all: nothing of
    # the step has run. Seen under TCG in two of five runs: 6.12.121 oopsed
    # in interrupt early in its boot (once an int3 in get_random_u32 as udev
    # started), and without panic=-1 waited for the time-out.
    local attempt
    for attempt in 1 2 3; do
        status=0
        timeout "$boot_timeout" qemu-system-x86_64 "${args[@]}" || status=$?
        if [ "$attempt" -lt 3 ] && ! grep -q " STEP $step " "$work/result-$step.log" &&
            grep -q "Kernel panic" "$work/console-$step.log"; then
            log "the guest's kernel panicked before step $step began:"
            grep -E 'Oops|RIP:|Comm:|Kernel panic' "$work/console-$step.log" | tr -d '\r' |
                sed 's/^/        | /'
            mv "$work/console-$step.log" "$work/console-$step.panic-$attempt.log"
            log "boot for step $step again"
            continue
        fi
        break
    done
    result=$(tr -d '\r' <"$work/result-$step.log")
    printf '%s\n' "$result" | sed 's/^/        guest /'
    local kernel
    kernel=$(printf '%s\n' "$result" | sed -n "s/^[0-9.]* STEP $step //p")
    if [ -z "$kernel" ] || ! printf '%s\n' "$result" | grep -q "^[0-9.]* END $step fails=0$"; then
        [ "$status" -eq 0 ] || log "qemu ended with status $status (124: timed out after ${boot_timeout}s)"
        echo "        console (last lines):"
        tail -n 30 "$work/console-$step.log" | tr -d '\r' | sed 's/^/        | /'
        failed=1
        steps_failed[${kernel:-unknown}]+="$step "
    fi
    steps_run[${kernel:-unknown}]+="$step "
    log "step $step on ${kernel:-?}: $(printf '%s\n' "$result" | grep -c ' PASS ') passed, $(printf '%s\n' "$result" | grep -c ' FAIL ') failed, $((SECONDS - t0))s"
    [ "$failed" -eq 0 ]
}

# Each step builds on the one before: the first failure ends the run.
for plan in "k612 $k612" "k61 $k61" "installed grub" "nofile grub" "removed grub"; do
    # shellcheck disable=SC2086 # two words
    boot $plan || break
done

for kernel in "${!steps_run[@]}"; do
    verdict=passed
    [ -z "${steps_failed[$kernel]:-}" ] || verdict="FAILED in ${steps_failed[$kernel]% }"
    log "summary $kernel: steps ${steps_run[$kernel]% }: $verdict"
done
log "total $((SECONDS - start))s"
exit "$failed"
