#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian's kernels in QEMU (TCG) with the Debian package of this build
# installed, in chains of boots that run side by side, each on a disk of
# its own:
#   bookworm: Debian 12's 6.1 (its default) and 6.12 (bookworm-security),
#     GRUB (BIOS) and initramfs-tools, -device VGA,edid=on (bochs);
#   trixie: Debian 13's own kernel, GRUB (BIOS) and initramfs-tools, bochs,
#     then a user's own drm.edid_firmware= for the connector, made by hand;
#   uefi: the newest linux-image-*-amd64 of trixie-backports (its name read
#     from the archive at each run), systemd-boot under OVMF with
#     kernel-install and /etc/kernel/cmdline, dracut in place of
#     initramfs-tools, and virtio-gpu-pci with two outputs (virtio_gpu);
#   arch: the same kernel and display, systemd-boot with an entry written by
#     hand for the kernel and initramfs on the ESP at /boot, no
#     /etc/kernel/cmdline, and an override for each of the two outputs.
# On each kernel it proves that
#   - edidtrim writes the connector's debugfs edid_override (status 1, silent):
#     the kernel holds the converted file byte for byte, 6.1 at once as the
#     connector's edid, and "reset" gives QEMU's own EDID back; a file the
#     kernel refuses gets the tool's "could not be written." and status 0
#     (6.12 and later), or is taken (6.1);
#   - edid-override try and reset do the same;
#   - without /proc, as nobody, edidtrim makes a new file whole, where 6.1
#     lets no one but a privileged caller name a file made without a name;
# and, booted by each chain's boot loader from the guest's own disk, that
# edid-override install puts the override into the initramfs and in force at
# boot, and that edid-override remove leaves every file install touched as
# it was; on 6.1, also that the firmware file removed and the initramfs
# rebuilt still boot (with the display's own EDID); on trixie, that install
# refuses the user's own entry for the connector with nothing changed, and
# that its advice, followed to the letter, boots with the file it was given.
# Usage: qemu_boot_test.sh [BUILD_DIR]   (as root; BUILD_DIR defaults to build)
# Needs qemu-system-x86, ovmf, debootstrap, fdisk and e2fsprogs, and Debian's
# archive over the network; without them it skips with status 77. Each root
# file system is cached as a tarball in $EDIDTRIM_BOOT_CACHE (default
# /var/cache/edidtrim-boot-test; empty for none), keyed by its recipe.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-build}
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
cache=${EDIDTRIM_BOOT_CACHE-/var/cache/edidtrim-boot-test}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
# Up to four guests of two CPUs each share the host's, and dracut inside
# a guest without KVM is slow: one build of its image took five minutes
# under the load of other builds on 8 cores.
boot_timeout=2400
[ "$(nproc)" -ge 6 ] || boot_timeout=4800

start=$SECONDS
skip() { echo "SKIP: $*"; exit 77; }
log() { printf '[%4ds] %s\n' $((SECONDS - start)) "$*"; }
die() { log "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, image files owned by root)"
for tool in qemu-system-x86_64 debootstrap sfdisk mkfs.ext4 chroot cpack; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$ovmf_code" ] || skip "$ovmf_code is missing (the ovmf package)"
[ -f "$build/CPackConfig.cmake" ] || die "no configured build in $build"
build=$(cd "$build" && pwd)
[ -x "$build/edidtrim" ] || die "$build/edidtrim is not built"

work=$(mktemp -d /var/tmp/edidtrim-boot.XXXXXX)
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r m; do umount -l "$m" 2>/dev/null || true; done
    if [ -n "${EDIDTRIM_BOOT_KEEP:-}" ]; then
        echo "kept $work"
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

# The package as a user installs it.
cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    die "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/package/edidtrim_*.deb)
[ -f "${debs[0]}" ] || die "cpack made no .deb"
deb=${debs[0]}

# Debian 13's lists, in a directory of their own: the kernels they offer
# key the roots, and the newest kernel of trixie-backports is picked by name.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/none"
printf '%s\n' "deb $mirror trixie main" "deb $mirror trixie-updates main" \
    "deb $security trixie-security main" "deb $mirror trixie-backports main" >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$apt_dir/none"
    -o Acquire::Languages=none -o APT::Architectures::=amd64 -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update >"$work/apt-lists.log" 2>&1 ||
    skip "apt-get update of Debian 13's lists failed (no access to $mirror?): $(tail -n 5 "$work/apt-lists.log")"
backports=$(for f in "$apt_dir"/lists/*_dists_trixie-backports_main_binary-amd64_Packages*; do
    /usr/lib/apt/apt-helper cat-file "$f"
done | sed -En 's/^Package: linux-image-([0-9][0-9.]*\+[a-z0-9]+-amd64)$/\1/p' | sort -uV | tail -n 1)
[ -n "$backports" ] || die "no linux-image-*-amd64 in trixie-backports"
trixie_candidates=$(apt-cache "${apt_opts[@]}" policy linux-image-amd64 grub-pc systemd-boot dracut | grep Candidate)
log "newest kernel of trixie-backports: linux-image-$backports"

# The chains. Each sets suite, include (debootstrap's), packages (apt's),
# bp (a kernel of $suite-backports), the guest's system (connector, boot
# loader, initramfs tool), the plan of steps that guest.sh runs, one a boot,
# the firmware and the display.
# shellcheck disable=SC2317,SC2054 # called by name; the commas are QEMU's
chain_bookworm() {
    suite=bookworm include=systemd-sysv,udev,kmod,initramfs-tools,zstd bp='' rootname=bookworm
    packages=(linux-image-amd64 linux-image-6.12-amd64 grub-pc)
    system="cons=Virtual-1 loader=grub initramfs=initramfs-tools esp="
    plan="debugfs install installed nofile removed"
    prepare=prepare_initramfs_tools firmware=bios cmdline_extra=
    display=(-device VGA,edid=on)
}
# shellcheck disable=SC2317,SC2054 # called by name; the commas are QEMU's
chain_trixie() {
    suite=trixie include=systemd-sysv,udev,kmod,initramfs-tools,zstd bp='' rootname=trixie
    packages=(linux-image-amd64 grub-pc)
    system="cons=Virtual-1 loader=grub initramfs=initramfs-tools esp="
    plan="install installed removed byhand advised"
    prepare=prepare_initramfs_tools firmware=bios cmdline_extra=
    display=(-device VGA,edid=on)
}
# shellcheck disable=SC2317,SC2054 # called by name; the commas are QEMU's
chain_uefi() {
    suite=trixie include=systemd-sysv,udev,kmod,zstd bp=$backports
    packages=(dracut systemd-boot dosfstools mtools)
    rootname=uefi entries=kernel-install
    system="cons=Virtual-1 loader=systemd-boot initramfs=dracut esp=/efi"
    plan="install installed removed"
    prepare=prepare_dracut firmware=uefi
    # QEMU starts the second output switched off.
    cmdline_extra=video=Virtual-2:e
    display=(-device virtio-gpu-pci,edid=on,max_outputs=2)
}
# systemd-boot as Arch sets it up: the ESP at /boot, the kernel and the
# initramfs at its top, an entry written by hand, no /etc/kernel/cmdline;
# with a second display, whose override stays in force for a boot after
# the first one's is removed.
# shellcheck disable=SC2317,SC2054 # called by name; the commas are QEMU's
chain_arch() {
    chain_uefi
    rootname=uefi entries=hand
    system="cons=Virtual-1,Virtual-2 loader=systemd-boot initramfs=dracut esp=/boot"
    plan="install installed kept removed"
    # The kernel's KMS messages name each EDID file it loads.
    cmdline_extra="$cmdline_extra drm.debug=0x04"
}
esp_mib=256

# The drivers come from a short list, so that an initramfs rebuilt inside
# the slow guest takes seconds, and the display's driver loads from the
# initramfs, where drm.edid_firmware= then needs its file.
# shellcheck disable=SC2317 # called by name
prepare_initramfs_tools() { # root
    sed -i 's/^MODULES=.*/MODULES=list/' "$1/etc/initramfs-tools/initramfs.conf"
    printf '%s\n' virtio_pci virtio_blk crc32c_generic ext4 bochs >>"$1/etc/initramfs-tools/modules"
}
# And dracut's modules that this guest does not need, its image uncompressed.
# shellcheck disable=SC2317 # called by name
prepare_dracut() { # root
    mkdir -p "$1/etc/dracut.conf.d"
    printf '%s\n' 'hostonly="no"' 'drivers="virtio_pci virtio_blk virtio_gpu ext4"' 'compress="cat"' \
        'omit_dracutmodules+=" hwdb nvdimm lunmask resume terminfo virtiofs overlay-root qemu usrmount "' \
        'omit_dracutmodules+=" systemd-battery-check systemd-pcrphase kernel-modules-extra systemd-ask-password "' \
        >"$1/etc/dracut.conf.d/10-boot-test.conf"
}

make_rootfs() { # root log-dir
    local root=$1 status
    debootstrap --variant=minbase --include="$include" "$suite" "$root" "$mirror" >"$2/debootstrap.log" 2>&1 ||
        return 1
    printf '%s\n' "deb $mirror $suite main" "deb $mirror $suite-updates main" \
        "deb $security $suite-security main" ${bp:+"deb $mirror $suite-backports main"} >"$root/etc/apt/sources.list"
    "$prepare" "$root"
    mount -t proc proc "$root/proc"
    echo 'grub-pc grub-pc/install_devices_empty boolean true' | chroot "$root" debconf-set-selections
    {
        chroot "$root" apt-get update -qq &&
            DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq \
                --no-install-recommends "${packages[@]}" &&
            if [ -n "$bp" ]; then
                DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq \
                    --no-install-recommends -t "$suite-backports" "linux-image-$bp"
            fi &&
            chroot "$root" apt-get clean
    } >"$2/apt.log" 2>&1
    status=$?
    umount "$root/proc"
    return $status
}

# The root file system of a chain, from the cache or from Debian's archive.
get_root() { # chain root dir
    local key tarball
    key=$( {
        declare -f make_rootfs "$prepare"
        echo "$suite $include ${packages[*]} $bp $mirror $security"
        debootstrap --version
        # The versions the archive offers, where the host's lists know them.
        if [ "$suite" = bookworm ]; then
            apt-cache policy "${packages[@]:0:2}" 2>/dev/null | grep Candidate || true
        else
            echo "$trixie_candidates"
        fi
    } | sha256sum | cut -c1-16)
    tarball=${cache:+$cache/rootfs-$rootname-$key.tar}
    if [ -n "$tarball" ] && [ -f "$tarball" ]; then
        tar -C "$2" --numeric-owner --xattrs -xpf "$tarball"
        log "root file system: from the cache $tarball"
        return 0
    fi
    make_rootfs "$2" "$3" || {
        tail -n 20 "$3"/*.log
        return 77
    }
    if [ -n "$tarball" ]; then
        mkdir -p "$cache"
        # This chain's older roots only: the other chains keep theirs.
        rm -f "$cache/rootfs-$rootname"-*.tar
        tar -C "$2" --numeric-owner --xattrs -cpf "$tarball.tmp.$1" . && mv "$tarball.tmp.$1" "$tarball"
    fi
    log "root file system: debootstrapped${tarball:+, cached as $tarball}"
}

# The system the guest boots: the package, the guest's half of the test
# and its unit, and the chain's boot loader.
setup_root() { # root dir
    local root=$1 dir=$2 state=$1/var/lib/edidtrim-boot k status
    cp "$deb" "$root/tmp/"
    chroot "$root" dpkg -i "/tmp/${deb##*/}" >"$dir/dpkg.log" 2>&1 || {
        log "FAIL: dpkg -i failed: $(cat "$dir/dpkg.log")"
        return 1
    }
    rm "$root/tmp/${deb##*/}"
    log "installed ${deb##*/}"

    mkdir -p "$state"
    cp "$source_dir/examples/lg-hdmi-tv.bin" "$state/"
    # A dump one block too long: the EDID and its last block once more.
    { cat "$source_dir/examples/lg-hdmi-tv.bin"; tail -c 128 "$source_dir/examples/lg-hdmi-tv.bin"; } >"$state/lg-long.bin"
    echo "$system" | tr ' ' '\n' >"$state/system"
    echo "$plan" >"$state/plan"
    echo "${plan%% *}" >"$state/next"
    install -m 755 "$here/guest.sh" "$root/usr/local/sbin/edidtrim-boot-test"
    install -m 644 "$here/edidtrim-boot-test.service" "$root/etc/systemd/system/"
    ln -s ../edidtrim-boot-test.service "$root/etc/systemd/system/multi-user.target.wants/"
    for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer getty@tty1.service; do
        ln -sf /dev/null "$root/etc/systemd/system/$unit"
    done
    echo "UUID=$uuid / ext4 errors=remount-ro 0 1" >"$root/etc/fstab"
    echo boot-test >"$root/etc/hostname"
    cmdline="root=UUID=$uuid ro console=ttyS0 panic=-1${cmdline_extra:+ $cmdline_extra}"

    mkdir "$dir/kernels"
    if [ "$firmware" = bios ]; then
        sed -i -e 's/^GRUB_TIMEOUT=.*/GRUB_TIMEOUT=0/' \
            -e "s/^GRUB_CMDLINE_LINUX=.*/GRUB_CMDLINE_LINUX=\"${cmdline#* ro }\"/" "$root/etc/default/grub"
        # The default kernel first. A second one (bookworm's 6.12) boots from
        # outside the disk, so that on the disk GRUB and update-initramfs -u
        # find the default kernel alone.
        kernels=()
        for k in "$root"/boot/vmlinuz-*; do kernels+=("${k#*/vmlinuz-}"); done
        mapfile -t kernels < <(printf '%s\n' "${kernels[@]}" | sort -V)
        for k in "${kernels[@]}"; do
            cp "$root/boot/vmlinuz-$k" "$root/boot/initrd.img-$k" "$dir/kernels/"
        done
        for k in "${kernels[@]:1}"; do
            rm -f "$root/boot/vmlinuz-$k" "$root/boot/initrd.img-$k" "$root/boot/config-$k" \
                "$root/boot/System.map-$k" "$root/var/lib/initramfs-tools/$k"
        done
    else
        # systemd-boot on the ESP, with the kernel that kernel-install adds
        # (dracut makes its initramfs), as an installer leaves them; or with
        # an entry written by hand for the kernel and initramfs in /boot.
        esp=${system##*esp=}
        # FAT's volume id, as udev names it.
        k=${uuid^^}
        echo "UUID=${k:0:4}-${k:4:4} $esp vfat umask=0077 0 2" >>"$root/etc/fstab"
        kernels=("$(cd "$root/usr/lib/modules" && ls)")
        if [ "$entries" = kernel-install ]; then
            echo "$cmdline" >"$root/etc/kernel/cmdline"
        else
            # Debian's systemd-boot package runs kernel-install from the
            # hooks of the kernel's package and of each initramfs rebuild,
            # which adds an entry of its own; Arch has no such hooks.
            rm "$root/etc/initramfs/post-update.d/systemd-boot" \
                "$root/etc/kernel/postinst.d/zz-systemd-boot" "$root/etc/kernel/postrm.d/zz-systemd-boot"
            mkdir -p "$root/boot/loader/entries"
            printf '%s\n' "title   Debian (entry written by hand)" "linux   /vmlinuz-${kernels[0]}" \
                "initrd  /initrd.img-${kernels[0]}" "options $cmdline" >"$root/boot/loader/entries/debian.conf"
        fi
        # A directory, /efi, stands in for the ESP: a mount point (bootctl
        # asks for one), not of FAT (SYSTEMD_RELAX_ESP_CHECKS), that the
        # chroot's /proc does not show (BOOT_MNT, for kernel-install's
        # paths). An ESP at /boot gets /boot's files as well (bootctl does
        # not take /boot there: "Failed to get block device path").
        mkdir -p "$root/efi" "$root$esp"
        mount -t proc proc "$root/proc"
        mount --bind "$root/efi" "$root/efi"
        {
            chroot "$root" systemd-machine-id-setup &&
                SYSTEMD_RELAX_ESP_CHECKS=1 chroot "$root" bootctl install --esp-path=/efi --no-variables &&
                if [ "$entries" = kernel-install ]; then
                    SYSTEMD_RELAX_ESP_CHECKS=1 BOOT_MNT=/efi chroot "$root" kernel-install -v add "${kernels[0]}" \
                        "/usr/lib/modules/${kernels[0]}/vmlinuz"
                fi &&
                if [ "$esp" = /boot ]; then cp -a "$root/boot/." "$root/efi/"; fi &&
                chroot "$root" mkfs.vfat -C -i "${uuid:0:8}" /tmp/esp.img $((esp_mib * 1024)) &&
                MTOOLS_SKIP_CHECK=1 chroot "$root" sh -c "mcopy -s -i /tmp/esp.img /efi/* ::/" &&
                cat "$root/efi"/loader/entries/*.conf
        } >"$dir/esp.log" 2>&1
        status=$?
        umount "$root/efi" "$root/proc"
        if [ "$status" -ne 0 ]; then
            log "FAIL: the ESP could not be made: $(tail -n 20 "$dir/esp.log")"
            return 1
        fi
        mv "$root/tmp/esp.img" "$dir/esp.img"
        find "$root/efi" "$root$esp" -mindepth 1 -delete
        [ "$esp" = /efi ] || rmdir "$root/efi"
    fi
    log "kernels: ${kernels[*]}"
}

# The disk, without a loop device: the file systems made from directories
# into images of the partitions' size, written in at the partitions' offsets.
make_disk() { # root dir
    local root=$1 dir=$2 size_mib offset=1
    size_mib=$(($(du -sm "$root" | cut -f1) + 1536))
    truncate -s "${size_mib}M" "$dir/part.img"
    mkfs.ext4 -q -F -U "$uuid" -d "$root" "$dir/part.img" "${size_mib}M"
    if [ "$firmware" = bios ]; then
        truncate -s $((size_mib + 1))M "$dir/disk.img"
        echo 'start=2048, type=83, bootable' | sfdisk -q --label dos "$dir/disk.img"
    else
        # One MiB more at the end, for GPT's second copy.
        offset=$((1 + esp_mib))
        truncate -s $((size_mib + offset + 1))M "$dir/disk.img"
        printf '%s\n' "start=2048, size=${esp_mib}MiB, type=uefi" "start=$((offset * 2048)), size=${size_mib}MiB, type=linux" |
            sfdisk -q --label gpt "$dir/disk.img"
        dd if="$dir/esp.img" of="$dir/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
        rm "$dir/esp.img"
        cp "$ovmf_vars" "$dir/vars.fd"
    fi
    dd if="$dir/part.img" of="$dir/disk.img" bs=1M seek="$offset" conv=notrunc,sparse status=none
    rm -rf --one-file-system "$root" "$dir/part.img"
    log "disk image: $(($(stat -c %s "$dir/disk.img") >> 20)) MiB"
}

# boot CHAIN-DIR STEP KERNEL|disk: one boot of the guest, which runs STEP.
boot() {
    local dir=$1 step=$2 how=$3 t0=$SECONDS result status name
    name=${dir##*/}/$step
    # shellcheck disable=SC2054 # the commas are QEMU's
    local args=(-machine pc -accel tcg -smp 2 -m 1536 -nodefaults -display none -no-reboot
        "${display[@]}" -nic none
        -drive "file=$dir/disk.img,format=raw,if=virtio"
        -serial "file:$dir/console-$step.log" -serial "file:$dir/result-$step.log")
    if [ "$firmware" = uefi ]; then
        args+=(-drive "if=pflash,format=raw,readonly=on,file=$ovmf_code"
            -drive "if=pflash,format=raw,file=$dir/vars.fd")
    fi
    if [ "$how" != disk ]; then
        args+=(-kernel "$dir/kernels/vmlinuz-$how" -initrd "$dir/kernels/initrd.img-$how" -append "$cmdline")
    fi
    log "boot for step $name ($([ "$how" = disk ] && echo "from the disk" || echo "-kernel $how"))"
    # A guest kernel that panics (panic=-1, and -no-reboot ends QEMU) before
    # the step began is booted again, up to three boots in all: nothing of
    # the step has run. Seen under TCG in two of five runs: 6.12.121 oopsed
    # in interrupt early in its boot (once an int3 in get_random_u32 as udev
    # started), and without panic=-1 waited for the time-out.
    local attempt
    for attempt in 1 2 3; do
        status=0
        timeout "$boot_timeout" qemu-system-x86_64 "${args[@]}" || status=$?
        if [ "$attempt" -lt 3 ] && ! grep -q " STEP $step " "$dir/result-$step.log" &&
            grep -q "Kernel panic" "$dir/console-$step.log"; then
            log "the guest's kernel panicked before step $name began:"
            grep -E 'Oops|RIP:|Comm:|Kernel panic' "$dir/console-$step.log" | tr -d '\r' |
                sed 's/^/        | /'
            mv "$dir/console-$step.log" "$dir/console-$step.panic-$attempt.log"
            log "boot for step $name again"
            continue
        fi
        break
    done
    # OVMF writes its screen to every serial port: the guest's lines only.
    result=$(tr -d '\r' <"$dir/result-$step.log" | grep -a '^[0-9.]* [A-Z]' || true)
    printf '%s\n' "$result" | sed 's/^/        guest /'
    local kernel passed failed ok=1 info
    kernel=$(printf '%s\n' "$result" | sed -n "s/^[0-9.]* STEP $step //p")
    info=$(printf '%s\n' "$result" | sed -n 's/^[0-9.]* BOOT //p')
    passed=$(printf '%s\n' "$result" | grep -c ' PASS ' || true)
    failed=$(printf '%s\n' "$result" | grep -c ' FAIL ' || true)
    if [ -z "$kernel" ] || ! printf '%s\n' "$result" | grep -q "^[0-9.]* END $step fails=0$"; then
        [ "$status" -eq 0 ] || log "qemu ended with status $status (124: timed out after ${boot_timeout}s)"
        echo "        console (last lines):"
        tail -n 30 "$dir/console-$step.log" | tr -d '\r' | sed 's/^/        | /'
        ok=0
    fi
    log "step $name on ${kernel:-?}: $passed passed, $failed failed, $((SECONDS - t0))s"
    printf '%s|%s|%s|%s of %s%s|%s\n' "$name" "${kernel:-?}" "${info:-?|?|?}" "$passed" \
        $((passed + failed)) "$([ "$ok" -eq 1 ] || echo ', FAILED')" $((SECONDS - t0)) >>"$work/rows"
    [ "$ok" -eq 1 ]
}

# run_chain CHAIN: its root, disk and boots; each step builds on the one
# before, so the first failure ends the chain.
run_chain() {
    local dir=$work/$1 step how status=0
    mkdir "$dir" "$dir/root"
    "chain_$1"
    uuid=$(cat /proc/sys/kernel/random/uuid)
    # Chains of one root take turns, so that it is made once.
    if [ -n "$cache" ]; then
        mkdir -p "$cache"
        { flock 9 && get_root "$1" "$dir/root" "$dir"; } 9>"$cache/rootfs-$rootname.lock" || return
    else
        get_root "$1" "$dir/root" "$dir" || return
    fi
    setup_root "$dir/root" "$dir" || return
    make_disk "$dir/root" "$dir"
    for step in $plan; do
        # The first step of a BIOS chain boots with -kernel: GRUB is not
        # installed yet. Bookworm's first boots its second kernel, 6.12.
        how=disk
        case $step in
        debugfs) how=${kernels[1]} ;;
        install) [ "$firmware" = uefi ] || how=${kernels[0]} ;;
        esac
        boot "$dir" "$step" "$how" || status=1
        [ "$status" -eq 0 ] || return 1
    done
}

# EDIDTRIM_BOOT_CHAINS="trixie uefi" runs those chains only.
read -ra chains <<<"${EDIDTRIM_BOOT_CHAINS:-bookworm trixie uefi arch}"
for chain in "${chains[@]}"; do
    {
        status=0
        run_chain "$chain" || status=$?
        echo "$status" >"$work/status-$chain"
    } 2>&1 | sed -u "s|^|$chain: |" &
done
wait

verdict=0
for chain in "${chains[@]}"; do
    status=$(cat "$work/status-$chain" 2>/dev/null || echo 1)
    case $status in
    0) log "chain $chain: passed" ;;
    77)
        log "chain $chain: skipped, debootstrap or apt-get in the new root failed (no access to $mirror?)"
        [ "$verdict" -ne 0 ] || verdict=77
        ;;
    *)
        log "chain $chain: FAILED"
        verdict=1
        ;;
    esac
done
echo
{
    echo "step|kernel|boot loader|initramfs tool|driver|checks passed|seconds"
    cat "$work/rows"
} | awk -F'|' '{ r[NR] = $0; for (i = 1; i <= NF; i++) if (length($i) > w[i]) w[i] = length($i) }
    END { for (n = 1; n <= NR; n++) { k = split(r[n], f, "|"); line = ""
        for (i = 1; i <= k; i++) line = line sprintf("%-" w[i] "s  ", f[i]); sub(/ +$/, "", line); print line } }'
log "total $((SECONDS - start))s"
exit "$verdict"
