# SPDX-License-Identifier: MIT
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

# A system under DIR for DISTRO, with stubs that log their arguments.
stub() { # root dir name
    mkdir -p "$1/$2"
    printf '#!/bin/sh\necho "%s${*:+ $*}" >>"$LOG"\n' "$3" >"$1/$2/$3"
    chmod +x "$1/$2/$3"
}
make_system() { # root distro
    local r=$1
    mkdir -p "$r"/etc "$r"/var/lib "$r"/proc/sys/kernel "$r"/usr/lib/firmware \
        "$r"/sys/class/drm/card0-HDMI-A-1 "$r"/sys/class/drm/card0-DP-1 \
        "$r"/sys/kernel/debug/dri/0/HDMI-A-1 "$r"/sys/module/drm/parameters
    ln -s usr/lib "$r/lib"
    echo 'BOOT_IMAGE=/boot/vmlinuz-6.1.0-test root=/dev/sda1 ro quiet' >"$r/proc/cmdline"
    echo 6.1.0-test >"$r/proc/sys/kernel/osrelease"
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
        mkdir -p "$r/etc/default/grub.d" "$r/etc/initramfs-tools/hooks"
        printf '%s\n' '# If you change this file, run update-grub.' 'GRUB_DEFAULT=0' 'GRUB_TIMEOUT=5' \
            'GRUB_CMDLINE_LINUX_DEFAULT="quiet"' 'GRUB_CMDLINE_LINUX=""' >"$r/etc/default/grub"
        echo 'GRUB_TIMEOUT=2' >"$r/etc/default/grub.d/timeout.cfg"
        stub "$r" usr/sbin update-grub
        stub "$r" usr/sbin update-initramfs
        ;;
    fedora)
        mkdir -p "$r/etc/dracut.conf.d" "$r/etc/default" "$r/boot/loader/entries" "$r/usr/bin" "$r/usr/sbin"
        : >"$r/etc/dracut.conf"
        printf '%s\n' 'GRUB_TIMEOUT=5' 'GRUB_CMDLINE_LINUX="rhgb quiet"' >"$r/etc/default/grub"
        echo 'hostonly="yes"' >"$r/etc/dracut.conf.d/hostonly.conf"
        printf 'title Fedora\nversion 6.12.0-test\nlinux /vmlinuz-6.12.0-test\noptions root=/dev/sda1 ro rhgb quiet\n' \
            >"$r/boot/loader/entries/test-6.12.0.conf"
        stub "$r" usr/bin dracut
        # grubby as Fedora's grubby-bls 8.40-69 treats the files install
        # touches (read in its dist-git by the standins helper, whose note
        # names the commit; rhboot/grubby's own copy, last at bedfabb, was
        # read here): --info=ALL prints each entry's options as args="...";
        # --update-kernel=ALL with --remove-args=K takes every K and K=...
        # word out, with --args=K=V too and then appends K=V; the result is
        # echoed unquoted, so blanks become single spaces. The same goes for
        # a non-empty GRUB_CMDLINE_LINUX of /etc/default/grub, and for
        # /etc/kernel/cmdline, which it first makes from the options of the
        # last entry where there is none.
        cat >"$r/usr/sbin/grubby" <<'EOF'
#!/bin/bash
[ "$1" = --info=ALL ] || echo "grubby $*" >>"$LOG"
r=${0%/usr/sbin/grubby}
update_args() { # args remove add
    local args=$1 k
    for k in $2 ${3%%=*}; do
        args=$(echo "$args" | sed -E "s/(^|[[:space:]])$k(([[:space:]]|$)|([=][^ ]*([$]*)))/ /g")
    done
    [ -z "$3" ] || args="$args $3"
    echo ${args}
}
case $2 in
--args=*) add=${2#--args=} remove= ;;
--remove-args=*) remove=${2#--remove-args=} add= ;;
esac
last=
for bls in "$r"/boot/loader/entries/*.conf; do
    args=$(grep '^options[ \t]' "$bls" | sed -e 's,^options[ \t]*,,')
    last=$args
    if [ "$1" = --info=ALL ]; then echo "args=\"$args\""; continue; fi
    new=$(update_args "$args" "$remove" "$add")
    sed -i -e "s|^options.*|options $new|" "$bls"
done
[ "$1" = --info=ALL ] && exit 0
if [ -f "$r/etc/default/grub" ]; then
    old=$(. "$r/etc/default/grub"; echo ${GRUB_CMDLINE_LINUX})
    [ -z "$old" ] || sed -i "s|^GRUB_CMDLINE_LINUX=.*|GRUB_CMDLINE_LINUX=\"$(update_args "$old" "$remove" "$add")\"|" "$r/etc/default/grub"
fi
[ -f "$r/etc/kernel/cmdline" ] || { mkdir -p "$r/etc/kernel"; echo "$last" >"$r/etc/kernel/cmdline"; }
read line <"$r/etc/kernel/cmdline"
update_args "$line" "$remove" "$add" >"$r/etc/kernel/cmdline"
exit 0
EOF
        chmod +x "$r/usr/sbin/grubby"
        ;;
    arch-grub | arch-sdboot | arch-entries)
        mkdir -p "$r/etc/mkinitcpio.conf.d"
        printf '%s\n' 'MODULES=()' 'BINARIES=()' 'FILES=(/etc/crypttab)' \
            'HOOKS=(base udev autodetect modconf block filesystems fsck)' >"$r/etc/mkinitcpio.conf"
        stub "$r" usr/bin mkinitcpio
        if [ "$2" = arch-grub ]; then
            mkdir -p "$r/etc/default" "$r/boot/grub"
            printf '%s\n' 'GRUB_DEFAULT=0' "GRUB_CMDLINE_LINUX_DEFAULT='loglevel=3 quiet'" \
                'GRUB_CMDLINE_LINUX=""' >"$r/etc/default/grub"
            echo '# made by grub-mkconfig' >"$r/boot/grub/grub.cfg"
            stub "$r" usr/bin grub-mkconfig
        else
            # systemd-boot: entries written by hand on the ESP, one for
            # Windows; with kernel-install and /etc/kernel/cmdline, also the
            # entries it made when the kernels were installed.
            esp=/boot
            [ "$2" = arch-sdboot ] || esp=/efi
            mkdir -p "$r$esp/loader/entries" "$r/usr/lib/modules/6.12.0-arch1" "$r/usr/lib/modules/6.6.0-lts"
            printf 'title   Arch Linux\nlinux   /vmlinuz-linux\ninitrd  /initramfs-linux.img\noptions root=/dev/sda2 rw quiet\n' \
                >"$r$esp/loader/entries/arch.conf"
            printf 'title   Arch Linux (fallback, no options)\nlinux   /vmlinuz-linux\ninitrd  /initramfs-linux-fallback.img\n' \
                >"$r$esp/loader/entries/arch-fallback.conf"
            printf 'title Windows\nefi /EFI/Microsoft/Boot/bootmgfw.efi\noptions quiet\n' >"$r$esp/loader/entries/windows.conf"
            : >"$r/usr/lib/modules/6.12.0-arch1/vmlinuz"
            : >"$r/usr/lib/modules/6.6.0-lts/vmlinuz"
            echo 0123456789abcdef0123456789abcdef >"$r/etc/machine-id"
            kernel_install "$r" "$esp"
            if [ "$2" = arch-sdboot ]; then
                mkdir -p "$r/etc/kernel"
                echo 'root=/dev/sda2 rw quiet' >"$r/etc/kernel/cmdline"
                for v in 6.12.0-arch1 6.6.0-lts; do
                    LOG=/dev/null "$r/usr/bin/kernel-install" add "$v" "$r/usr/lib/modules/$v/vmlinuz"
                done
            else
                # Where bootctl finds the ESP.
                printf '#!/bin/sh\n[ "$1" = --print-esp-path ] && echo /efi\n' >"$r/usr/bin/bootctl"
                chmod +x "$r/usr/bin/bootctl"
            fi
        fi
        ;;
    esac
}

# systemd's kernel-install add VERSION IMAGE as its 90-loaderentry.install
# writes the entry: named by the entry token (the machine ID here), with
# /etc/kernel/cmdline, else the running command line without BOOT_IMAGE=
# and initrd=, as its options.
kernel_install() { # root esp
    cat >"$1/usr/bin/kernel-install" <<EOF
#!/bin/sh
echo "kernel-install \$*" >>"\$LOG"
[ "\$1" = add ] || exit 0
r=$1 token=\$(cat $1/etc/machine-id)
if [ -f "\$r/etc/kernel/cmdline" ]; then
    o=\$(tr -s ' \t\n' ' ' <"\$r/etc/kernel/cmdline")
else
    o=\$(tr -s ' \t\n' '\n' <"\$r/proc/cmdline" | grep -ve '^BOOT_IMAGE=' -e '^initrd=' | tr '\n' ' ')
fi
printf '# Boot Loader Specification type#1 entry\ntitle      Arch Linux\nversion    %s\nmachine-id %s\noptions    %s\nlinux      /%s/%s/linux\n' \
    "\$2" "\$token" "\${o% }" "\$token" "\$2" >"\$r$2/loader/entries/\$token-\$2.conf"
EOF
    chmod +x "$1/usr/bin/kernel-install"
}

# The drm.edid_firmware= that a boot of DISTRO gets, from each place that
# gives it, "none" where one gives none; once each.
boot_params() { # root distro
    local r=$1 f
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
