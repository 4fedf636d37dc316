# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the edid-override tests: the EDID, the copies of systems they
# run on with --root, and how they run the tool. Needs source_dir, edidtrim,
# work and fail.
tool=$source_dir/tool/edid-override
data=$source_dir/tests/data
log=$work/log
export LOG=$log
# The EDIDs: a real HDMI TV's made DVI by edidtrim, where it can be run (the
# build directory may be closed to this user), else a real sample as it is.
edid=$work/monitor-edid.bin
if [ -n "$edidtrim" ] && [ -x "$edidtrim" ]; then
    set +e
    "$edidtrim" --to-dvi "$source_dir/examples/lg-hdmi-tv.bin" "$edid" >/dev/null
    status=$?
    set -e
    [ $status -eq 1 ] || fail "edidtrim --to-dvi ended with $status"
else
    echo "edidtrim not runnable here: a sample of tests/data stands in for its output"
    cp "$data/081D31A5BB76.bin" "$edid"
fi

# A system under DIR for DISTRO, with the stand-ins of its boot tools, the
# boot files they made before (grub.cfg, the initramfs images, the entries).
tool() { # root dir name...: the stand-ins, which log their calls to $LOG
    local r=$1 d=$2
    shift 2
    mkdir -p "$r/$d"
    for t; do cp "$source_dir/tests/boot-tools/$t" "$r/$d/$t"; done
}
plugins() { # root name...: the kernel-install plugins the system has
    local r=$1
    shift
    mkdir -p "$r/usr/lib/kernel/install.d"
    for p; do : >"$r/usr/lib/kernel/install.d/$p.install"; done
}
machine_id=0123456789abcdef0123456789abcdef
make_system() { # root distro
    local r=$1
    mkdir -p "$r"/etc "$r"/var/lib "$r"/proc/sys/kernel "$r"/usr/lib/firmware "$r"/boot \
        "$r"/sys/class/drm/card0-HDMI-A-1 "$r"/sys/class/drm/card0-DP-1 \
        "$r"/sys/kernel/debug/dri/0/HDMI-A-1 "$r"/sys/module/drm/parameters
    ln -s usr/lib "$r/lib"
    echo 'BOOT_IMAGE=/boot/vmlinuz-6.1.0-test root=/dev/sda1 ro quiet' >"$r/proc/cmdline"
    echo 6.1.0-test >"$r/proc/sys/kernel/osrelease"
    echo "$machine_id" >"$r/etc/machine-id"
    : >"$r/sys/module/drm/parameters/edid_firmware"
    echo connected >"$r/sys/class/drm/card0-HDMI-A-1/status"
    cp "$data/0075A7E3DDB3.bin" "$r/sys/class/drm/card0-HDMI-A-1/edid"
    printf '1920x1080\n1280x720\n' >"$r/sys/class/drm/card0-HDMI-A-1/modes"
    echo disconnected >"$r/sys/class/drm/card0-DP-1/status"
    : >"$r/sys/class/drm/card0-DP-1/edid"
    : >"$r/sys/kernel/debug/dri/0/HDMI-A-1/edid_override"
    mkdir -p "$r/etc/modprobe.d"
    echo 'options snd_hda_intel power_save=1' >"$r/etc/modprobe.d/audio.conf"
    case $2 in
    debian)
        mkdir -p "$r/etc/default/grub.d" "$r/etc/initramfs-tools/hooks" "$r/boot/grub"
        printf '%s\n' '# If you change this file, run update-grub.' 'GRUB_DEFAULT=0' 'GRUB_TIMEOUT=5' \
            'GRUB_CMDLINE_LINUX_DEFAULT="quiet"' 'GRUB_CMDLINE_LINUX=""' >"$r/etc/default/grub"
        echo 'GRUB_TIMEOUT=2' >"$r/etc/default/grub.d/timeout.cfg"
        : >"$r/boot/vmlinuz-6.1.0-test"
        tool "$r" usr/sbin update-grub grub-mkconfig update-initramfs
        LOG='' "$r/usr/sbin/update-grub"
        ;;
    fedora)
        # As Fedora's installer leaves it: GRUB_CMDLINE_LINUX and
        # /etc/kernel/cmdline, which grubby keeps in step with the entries.
        mkdir -p "$r/etc/dracut.conf.d" "$r/etc/default" "$r/etc/kernel" "$r/boot/loader/entries" \
            "$r/usr/lib/modules/6.12.0-test"
        : >"$r/etc/dracut.conf"
        echo 'hostonly="yes"' >"$r/etc/dracut.conf.d/hostonly.conf"
        printf '%s\n' 'GRUB_TIMEOUT=5' 'GRUB_DEFAULT=saved' 'GRUB_CMDLINE_LINUX="rhgb quiet"' 'GRUB_ENABLE_BLSCFG=true' \
            >"$r/etc/default/grub"
        echo 'root=/dev/sda1 ro rhgb quiet' >"$r/etc/kernel/cmdline"
        printf 'NAME="Fedora Linux"\nVERSION="43 (Workstation Edition)"\nID=fedora\n' >"$r/etc/os-release"
        printf 'title Fedora\nversion 6.12.0-test\nlinux /vmlinuz-6.12.0-test\ninitrd /initramfs-6.12.0-test.img\noptions root=/dev/sda1 ro rhgb quiet\n' \
            >"$r/boot/loader/entries/test-6.12.0.conf"
        : >"$r/boot/vmlinuz-6.12.0-test"
        : >"$r/usr/lib/modules/6.12.0-test/vmlinuz"
        : >"$r/usr/lib/modules/6.12.0-test/modules.dep"
        tool "$r" usr/sbin grubby
        tool "$r" usr/bin dracut kernel-install
        plugins "$r" 20-grub 50-dracut 90-loaderentry
        LOG='' "$r/usr/bin/dracut" -f --regenerate-all
        ;;
    debian-sdboot)
        # Debian 13 with dracut and systemd-boot (bootctl install; the kernel
        # package's hook ran kernel-install add), the ESP at /efi.
        mkdir -p "$r/etc/dracut.conf.d" "$r/etc/kernel" "$r/etc/initramfs/post-update.d" "$r/efi/EFI/systemd" \
            "$r/efi/loader/entries" "$r/usr/lib/modules/6.12.0-test"
        : >"$r/efi/EFI/systemd/systemd-bootx64.efi"
        echo type1 >"$r/efi/loader/entries.srel"
        echo 'root=/dev/sda1 ro quiet' >"$r/etc/kernel/cmdline"
        printf 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nID=debian\n' >"$r/etc/os-release"
        : >"$r/boot/vmlinuz-6.12.0-test"
        : >"$r/usr/lib/modules/6.12.0-test/vmlinuz"
        : >"$r/usr/lib/modules/6.12.0-test/modules.dep"
        tool "$r" usr/bin dracut kernel-install bootctl
        plugins "$r" 50-dracut 90-loaderentry
        cp "$source_dir/tests/boot-tools/systemd-boot.post-update" "$r/etc/initramfs/post-update.d/systemd-boot"
        LOG='' "$r/usr/bin/kernel-install" add 6.12.0-test "$r/usr/lib/modules/6.12.0-test/vmlinuz" >/dev/null
        ;;
    arch-grub | arch-sdboot | arch-entries)
        mkdir -p "$r/etc/mkinitcpio.conf.d" "$r/etc/mkinitcpio.d"
        printf '%s\n' 'MODULES=()' 'BINARIES=()' 'FILES=(/etc/crypttab)' \
            'HOOKS=(base udev autodetect modconf block filesystems fsck)' >"$r/etc/mkinitcpio.conf"
        : >"$r/etc/crypttab"
        # The preset that the linux package makes from hook.preset.
        printf '%s\n' 'ALL_kver="/boot/vmlinuz-linux"' "PRESETS=('default')" 'default_image="/boot/initramfs-linux.img"' \
            >"$r/etc/mkinitcpio.d/linux.preset"
        : >"$r/boot/vmlinuz-linux"
        printf 'NAME="Arch Linux"\nPRETTY_NAME="Arch Linux"\nID=arch\n' >"$r/etc/os-release"
        tool "$r" usr/bin mkinitcpio
        LOG='' "$r/usr/bin/mkinitcpio" -P
        if [ "$2" = arch-grub ]; then
            mkdir -p "$r/etc/default" "$r/boot/grub"
            printf '%s\n' 'GRUB_DEFAULT=0' "GRUB_CMDLINE_LINUX_DEFAULT='loglevel=3 quiet'" \
                'GRUB_CMDLINE_LINUX=""' >"$r/etc/default/grub"
            tool "$r" usr/bin grub-mkconfig
            LOG='' "$r/usr/bin/grub-mkconfig" -o /boot/grub/grub.cfg
        else
            # systemd-boot on the ESP (bootctl install wrote entries.srel):
            # entries written by hand, one for Windows; with kernel-install
            # and /etc/kernel/cmdline, also the entries it made when the
            # kernels were installed.
            esp=/boot
            [ "$2" = arch-sdboot ] || esp=/efi
            mkdir -p "$r$esp/EFI" "$r$esp/loader/entries" "$r/usr/lib/modules/6.12.0-arch1" "$r/usr/lib/modules/6.6.0-lts"
            echo type1 >"$r$esp/loader/entries.srel"
            printf 'title   Arch Linux\nlinux   /vmlinuz-linux\ninitrd  /initramfs-linux.img\noptions root=/dev/sda2 rw quiet\n' \
                >"$r$esp/loader/entries/arch.conf"
            printf 'title   Arch Linux (fallback, no options)\nlinux   /vmlinuz-linux\ninitrd  /initramfs-linux-fallback.img\n' \
                >"$r$esp/loader/entries/arch-fallback.conf"
            printf 'title Windows\nefi /EFI/Microsoft/Boot/bootmgfw.efi\noptions quiet\n' >"$r$esp/loader/entries/windows.conf"
            : >"$r/usr/lib/modules/6.12.0-arch1/vmlinuz"
            : >"$r/usr/lib/modules/6.6.0-lts/vmlinuz"
            tool "$r" usr/bin kernel-install
            plugins "$r" 50-mkinitcpio 90-loaderentry
            if [ "$2" = arch-sdboot ]; then
                mkdir -p "$r/etc/kernel"
                echo 'root=/dev/sda2 rw quiet' >"$r/etc/kernel/cmdline"
                for v in 6.12.0-arch1 6.6.0-lts; do
                    LOG='' "$r/usr/bin/kernel-install" add "$v" "$r/usr/lib/modules/$v/vmlinuz"
                done
            else
                tool "$r" usr/bin bootctl
            fi
        fi
        ;;
    esac
}

# Whether FILE, a boot file the tools made, gives the override: the
# parameter on a command line, or the EDID in an initramfs image.
gives_override() { # file
    grep -qF -- "$token" "$1" 2>/dev/null ||
        grep -qxF "/usr/lib/firmware/edid/edid-override-HDMI-A-1.bin $(sha256sum <"$edid" | cut -d' ' -f1)" "$1" 2>/dev/null
}

# The drm.edid_firmware= that a boot of DISTRO gets, from each place that
# gives it, "none" where one gives none; once each.
boot_params() { # root distro
    local r=$1 f
    # shellcheck source=/dev/null
    case $2 in
    debian) (set +u; . "$r/etc/default/grub"; for f in "$r"/etc/default/grub.d/*.cfg; do . "$f"; done
        echo "$GRUB_CMDLINE_LINUX $GRUB_CMDLINE_LINUX_DEFAULT") ;;
    arch-grub) (set +u; . "$r/etc/default/grub"; echo "$GRUB_CMDLINE_LINUX $GRUB_CMDLINE_LINUX_DEFAULT") ;;
    *)
        [ ! -f "$r/etc/kernel/cmdline" ] || cat "$r/etc/kernel/cmdline"
        for f in "$r"/boot/loader/entries/*.conf "$r"/efi/loader/entries/*.conf; do
            if grep -q '^linux' "$f" 2>/dev/null; then grep '^options' "$f" || echo options; fi
        done ;;
    esac | while read -r line; do
        # shellcheck disable=SC2086
        printf '%s\n' $line | grep '^drm\.edid_firmware=' || echo none
    done | sort -u
}

# Every path with its type, mode and owner, and every file's bytes.
snapshot() {
    (cd "$1" && find . -printf '%y %m %u %p -> %l\n' | LC_ALL=C sort &&
        find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}

# Runs the tool, keeping its output and status.
run() {
    set +e
    out=$($shell "$tool" "$@" 2>&1)
    status=$?
    set -e
}
expect_ok() {
    run "$@"
    [ $status -eq 0 ] || fail "edid-override $* ended with $status: $out"
}
expect_refused() { # words-in-message -- args
    local words=$1
    shift
    run "$@"
    [ $status -ne 0 ] || fail "edid-override $* was not refused: $out"
    [[ $out == *"$words"* ]] || fail "edid-override $* did not say \"$words\": $out"
}

token=drm.edid_firmware=HDMI-A-1:edid/edid-override-HDMI-A-1.bin
shell='sh'
