#!/bin/sh
# SPDX-License-Identifier: MIT
# The guest's half of qemu_boot_test.sh: started at each boot by
# edidtrim-boot-test.service, it runs the step named in $state/next, reports
# on the second serial port (one line a check) and hands the next step of
# $state/plan on. The unit powers the machine off when this ends.
set -u
state=/var/lib/edidtrim-boot
# The chain's system: cons, the connectors that install and remove take
# (comma-separated; debugfs is tried on the first, con); loader, grub or
# systemd-boot; initramfs, initramfs-tools or dracut; esp, where the ESP is
# mounted.
cons='' loader='' initramfs='' esp=''
# shellcheck source=/dev/null
. "$state/system"
cons=$(echo "$cons" | tr , ' ')
con=${cons%% *}
sys=/sys/class/drm/card0-$con
dbg=/sys/kernel/debug/dri/0/$con
# The name edid-override install gives the file.
firmware=edid-override-$con.bin
kernel=$(uname -r)

exec >/dev/ttyS1 2>&1
out() { printf '%s %s\n' "$(cut -d' ' -f1 /proc/uptime)" "$*"; }
fails=0
pass() { out "PASS $*"; }
fail() { out "FAIL $*"; fails=$((fails + 1)); }
note() { out "NOTE $*"; }
# check DESCRIPTION COMMAND...: the command's status decides.
check() {
    what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# is DESCRIPTION: the status of the command just before decides.
is() {
    if [ $? -eq 0 ]; then pass "$1"; else fail "$1"; fi
}
detect() { echo detect >"$sys/status"; }
# same FILE1 FILE2: a copy compared, since cmp -s takes the 0 that sysfs
# gives as the size of edid for the size of its contents.
same() { cat "$1" >"$state/read.bin" && cmp -s "$state/read.bin" "$2"; }
# run COMMAND...: its status in $st, what it printed in $msg.
run() {
    msg=$("$@" 2>&1)
    st=$?
}
quote() { printf '%s' "$1" | tr '\n' '|'; }
edid_note() { note "$1: connector edid $(wc -c <"$sys/edid") bytes, sha256 $(sha256sum <"$sys/edid" | cut -c1-16)"; }

mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
# The DRM driver's name, the first word of debugfs' name.
read -r driver _ </sys/kernel/debug/dri/0/name
step=$(cat "$state/next")
out "STEP $step $kernel"
note "cmdline: $(cat /proc/cmdline)"

# in_force FILE WHAT: after a probe, the override that debugfs holds is FILE,
# and so is the connector's edid on 6.1, whose debugfs write sets it at once.
# 6.12 and later keep the override for the driver's next read of the EDID,
# which bochs makes only at start-up (drivers/gpu/drm/tiny/bochs.c), and
# virtio_gpu not at a probe either (seen on 7.3.4), so there the connector
# keeps QEMU's.
in_force() {
    detect
    check "$2: edid_override reads back FILE" same "$dbg/edid_override" "$1"
    case $kernel in
    6.1.*)
        check "$2: after detect the connector's edid is FILE" same "$sys/edid" "$1"
        # The README's check, and the status of cmp -s on the same two files.
        run sh -c 'cmp "$1" "$2" && echo override active' - "$sys/edid" "$1"
        cmp -s "$sys/edid" "$1"
        note "$2: cmp EDID FILE && echo override active: '$(quote "$msg")'; cmp -s EDID FILE: status $?"
        ;;
    *) check "$2: the connector's edid is still QEMU's ($driver has not read the EDID again)" \
        same "$sys/edid" "$state/own.bin" ;;
    esac
}
# none_in_force WHAT: no override. 6.12's connector has QEMU's EDID; 6.1's
# reset empties the connector's edid (drm_edid_override_reset), which the
# driver sets only at start-up.
none_in_force() {
    detect
    check "$1: edid_override reads back nothing" [ "$(wc -c <"$dbg/edid_override")" -eq 0 ]
    case $kernel in
    6.1.*) check "$1: the connector's edid is empty ($driver sets it at start-up only)" \
        [ "$(wc -c <"$sys/edid")" -eq 0 ] ;;
    *) check "$1: after detect the connector's edid is QEMU's own" same "$sys/edid" "$state/own.bin" ;;
    esac
}

# The tool's own write into debugfs, a file the kernel refuses, and
# edid-override's try and reset, on the running kernel.
debugfs_steps() {
    check "connector $con is connected" [ "$(cat "$sys/status")" = connected ]
    check "debugfs has $dbg/edid_override" [ -e "$dbg/edid_override" ]
    cp "$sys/edid" "$state/own.bin"
    edid_note "QEMU's own EDID"
    run edidtrim --to-dvi "$state/lg-hdmi-tv.bin" "$state/ref.bin"
    check "edidtrim --to-dvi into a regular file: status 1 (got $st)" [ "$st" -eq 1 ]

    # Without /proc and without privilege, 6.1 cannot name a file made
    # without a name (linkat with AT_EMPTY_PATH takes CAP_DAC_READ_SEARCH
    # there, fs/namei.c; 6.12 lets its opener): a temporary name stands in.
    open=/tmp/edidtrim-open
    rm -rf "$open" && mkdir -m 1777 "$open" && cp "$state/lg-hdmi-tv.bin" "$open/in.bin" &&
        chmod 0644 "$open/in.bin"
    # shellcheck disable=SC2016 # expanded by the inner shell
    run unshare -m sh -c 'umount -l /proc &&
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups edidtrim --to-dvi "$1" "$2"' \
        - "$open/in.bin" "$open/new.bin"
    files=$(find "$open" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')
    [ "$st" -eq 1 ] && [ -z "$msg" ] && cmp -s "$open/new.bin" "$state/ref.bin" &&
        [ "$files" = "in.bin new.bin " ]
    is "without /proc, as nobody, a new file: status 1 (got $st), prints nothing (got '$(quote "$msg")'), its bytes, no other file (got $files)"

    run edidtrim --to-dvi "$state/lg-hdmi-tv.bin" "$dbg/edid_override"
    [ "$st" -eq 1 ] && [ -z "$msg" ]
    is "edidtrim --to-dvi into edid_override: status 1 (got $st), prints nothing (got '$(quote "$msg")')"
    in_force "$state/ref.bin" "edidtrim's write"
    printf reset >"$dbg/edid_override"
    none_in_force "reset"

    # A dump read one block too long: 6.12 takes only the size byte 126
    # announces, 6.1 takes any file at least that long and uses the blocks
    # announced (drm_edid_override_set in drivers/gpu/drm/drm_edid.c).
    run edidtrim --to-dvi "$state/lg-long.bin" "$dbg/edid_override"
    note "edidtrim --to-dvi of a 384-byte EDID (byte 126 announces 256) into edid_override: status $st, output '$(quote "$msg")'"
    case $kernel in
    6.1.*)
        [ "$st" -eq 1 ] && [ -z "$msg" ]
        is "6.1 takes it: status 1, nothing printed"
        in_force "$state/ref.bin" "6.1, the 384-byte file, its announced 256 bytes"
        ;;
    *)
        [ "$st" -eq 0 ] &&
            [ "$msg" = "ERROR: Output file \"$dbg/edid_override\" could not be written." ]
        is "$kernel refuses it: status 0 (got $st) and the message"
        none_in_force "the refused file"
        ;;
    esac
    printf reset >"$dbg/edid_override"
    detect

    if ! command -v edid-override >/dev/null; then
        fail "edid-override is not installed"
        return
    fi
    run edid-override try "$con" "$state/ref.bin"
    note "try printed '$(quote "$msg")'"
    # try checks the connector's edid, which on 6.12 keeps QEMU's.
    case $kernel in
    6.1.*) check "edid-override try $con FILE: status 0 (got $st)" [ "$st" -eq 0 ] ;;
    *) check "edid-override try $con FILE: status 1, the override set but not in use (got $st)" [ "$st" -eq 1 ] ;;
    esac
    in_force "$state/ref.bin" "edid-override try"
    run edid-override reset "$con"
    check "edid-override reset $con: status 0 (got $st)" [ "$st" -eq 0 ]
    note "reset printed '$(quote "$msg")'"
    none_in_force "edid-override reset"
}

# Every file that install may touch, with its sha256 (other kinds by type),
# but the initramfs, which install and remove rebuild: its names are kept
# in the file INITRD-NAMES. systemd-boot writes its random-seed at each boot.
snapshot() {
    find /etc /boot /usr/lib/firmware /var/lib/edid-override ${esp:+"$esp"} -xdev \
        ! -name 'initrd.img-*' ! -name initrd ! -name random-seed \
        \( -type f -exec sha256sum {} + \) -o -printf '%y  %p\n' 2>/dev/null | LC_ALL=C sort -k 2
    # shellcheck disable=SC2046 # one path a line, without blanks
    initrd_names $(initrd_entries) >"$1"
}
# The initramfs images the running kernel was booted with: systemd-boot
# puts an initrd= on the command line for each initrd line of the entry it
# booted, a path on the ESP written with backslashes; GRUB boots Debian's
# image in /boot.
initrd_booted() {
    p=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^initrd=//p' | tr '\134' /)
    if [ -n "$p" ]; then printf '%s\n' "$p" | sed "s|^/*|$esp/|"; else echo "/boot/initrd.img-$kernel"; fi
}
# The images the next boot gets: the initrd lines of systemd-boot's entries.
initrd_entries() {
    if [ "$loader" = systemd-boot ]; then
        sed -n 's/^[[:space:]]*initrd[[:space:]]\{1,\}//p' "$esp"/loader/entries/*.conf | tr '\134' / |
            sed "s|^/*|$esp/|"
    else
        echo "/boot/initrd.img-$kernel"
    fi
}
# initrd_names IMAGE...: the names the images hold.
initrd_names() {
    for i; do
        case $initramfs in
        dracut) lsinitrd "$i" | awk '{ print $NF }' ;;
        *) lsinitramfs "$i" ;;
        esac
    done | LC_ALL=C sort
}

# What booted this step, for the table of results.
boot_info() {
    v=/sys/firmware/efi/efivars/LoaderInfo-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
    if [ -e "$v" ]; then
        # After the four bytes of its attributes, in UTF-16.
        how=$(dd if="$v" bs=4 skip=1 status=none | tr -d '\0')
    elif grep -q BOOT_IMAGE= /proc/cmdline; then
        how="GRUB $(dpkg-query -W -f '${Version}' grub-pc)"
    else
        how="QEMU -kernel"
    fi
    out "BOOT $how|$initramfs $(dpkg-query -W -f '${Version}' "$initramfs")|$driver"
}

install_step() {
    # Before debugfs_steps, whose reset on 6.1 leaves the connector's edid empty.
    for c in $cons; do cp "/sys/class/drm/card0-$c/edid" "$state/own-$c.bin"; done
    debugfs_steps
    if [ "$loader" = grub ]; then
        run grub-install /dev/vda
        check "grub-install /dev/vda: status 0 (got $st)" [ "$st" -eq 0 ]
        run update-grub
        check "update-grub: status 0 (got $st)" [ "$st" -eq 0 ]
    else
        run bootctl is-installed
        check "bootctl is-installed: status 0 (got $st, '$(quote "$msg")')" [ "$st" -eq 0 ]
        if [ -f /etc/kernel/cmdline ]; then
            booted=$(cat /etc/kernel/cmdline) from=/etc/kernel/cmdline
        else
            booted=$(sed -n 's/^options *//p' "$esp"/loader/entries/*.conf) from="the entry's options"
        fi
        case " $(cat /proc/cmdline) " in *" $booted "*) true ;; *) false ;; esac
        is "the command line booted has $from"
        note "the ESP $esp holds: $(cd "$esp" && find . -mindepth 1 -maxdepth 3 ! -path './EFI/*' | LC_ALL=C sort | tr '\n' ' ')"
        entries >"$state/entries-before.txt"
    fi
    # The second display gets the base block alone, so that the two differ.
    edidtrim "$state/lg-hdmi-tv.bin" "$state/trim.bin" >/dev/null
    snapshot "$state/initrd-before.txt" >"$state/before.sha256"
    for c in $cons; do
        run edid-override install "$c" "$(file_for "$c")"
        check "edid-override install $c $(file_for "$c"): status 0 (got $st)" [ "$st" -eq 0 ]
        note "install printed '$(quote "$msg")'"
    done
    note "install changed: $(snapshot "$state/initrd-install.txt" | diff "$state/before.sha256" - | sed -n 's/^[<>] *[^ ]* *//p' | sort -u | tr '\n' ' ')"
    if [ "$loader" = systemd-boot ]; then
        entries | cmp -s "$state/entries-before.txt" -
        is "the loader entries are those before install: $(tr '\n' ' ' <"$state/entries-before.txt")"
    fi
    note "the next boot's initramfs: $(initrd_entries | tr '\n' ' ')"
    for c in $cons; do
        grep -q "edid/edid-override-$c.bin\$" "$state/initrd-install.txt"
        is "the initramfs to boot holds edid/edid-override-$c.bin"
    done
}
# The file each connector's override is made of.
file_for() {
    if [ "$1" = "$con" ]; then echo "$state/ref.bin"; else echo "$state/trim.bin"; fi
}
entries() { find "$esp/loader/entries" -mindepth 1 -printf '%f\n' | LC_ALL=C sort; }
# The command lines the boot loader's configuration holds for the next boot.
next_cmdline() {
    case $loader in
    grub) sed -n 's/^[[:space:]]*linux[[:space:]]//p' /boot/grub/grub.cfg ;;
    *) sed -n 's/^[[:space:]]*options[[:space:]]//p' "$esp"/loader/entries/*.conf ;;
    esac
}

# in_force_step ON OFF: after a boot, the overrides of the connectors ON are
# in force and those of OFF are not.
in_force_step() {
    run edid-override status
    check "edid-override status: status 0 (got $st)" [ "$st" -eq 0 ]
    note "status printed '$(quote "$msg")'"
    note "the initramfs booted: $(initrd_booted | tr '\n' ' ')"
    # shellcheck disable=SC2046 # one path a line, without blanks
    initrd_names $(initrd_booted) >"$state/initrd-booted.txt"
    # The kernel's own word: an error for a file it could not load, and,
    # with drm.debug=0x04 (its KMS messages), a line for each it loaded.
    journalctl -k -b -o cat | grep -E 'EDID|edid_firmware' >"$state/kernel-edid.txt"
    note "the kernel's lines on EDID: '$(tr '\n' '|' <"$state/kernel-edid.txt")'"
    ! grep -Eq 'Requesting EDID firmware|Invalid firmware EDID' "$state/kernel-edid.txt"
    is "the kernel logged no error on an EDID firmware file"
    kms_debug=
    case " $(cat /proc/cmdline) " in *" drm.debug=0x04 "*) kms_debug=1 ;; esac
    for c in $1; do
        f=edid-override-$c.bin
        printf '%s\n' "$msg" | grep -q "^ */proc/cmdline: drm.edid_firmware=[^ ]*$c:edid/$f"
        is "edid-override status shows $c:edid/$f in /proc/cmdline"
        case $msg in *"card0-$c: its edid is the installed file"*) true ;; *) false ;; esac
        is "edid-override status: card0-$c's edid is the installed file"
        check "card0-$c's edid is $(file_for "$c")" same "/sys/class/drm/card0-$c/edid" "$(file_for "$c")"
        check "/proc/cmdline has $c:edid/$f in drm.edid_firmware=" \
            grep -q "drm\.edid_firmware=[^ ]*$c:edid/$f" /proc/cmdline
        grep -q "edid/$f\$" "$state/initrd-booted.txt"
        is "the initramfs booted holds edid/$f"
        [ -z "$kms_debug" ] || check "the kernel logged: [CONNECTOR:N:$c] Loaded external firmware EDID \"edid/$f\"" \
            grep -q ":$c\] Loaded external firmware EDID \"edid/$f\"" "$state/kernel-edid.txt"
    done
    for c in $2; do
        ! printf '%s\n' "$msg" | grep -q "^$c:\$"
        is "edid-override status has no part for $c"
        check "card0-$c's edid is QEMU's own" same "/sys/class/drm/card0-$c/edid" "$state/own-$c.bin"
        ! grep -q "$c:" /proc/cmdline
        is "/proc/cmdline names no file for $c"
        ! grep -q "edid/edid-override-$c.bin\$" "$state/initrd-booted.txt"
        is "the initramfs booted lacks edid/edid-override-$c.bin"
        if [ -n "$kms_debug" ]; then
            ! grep -q ":$c\] Loaded external firmware EDID" "$state/kernel-edid.txt"
            is "the kernel loaded no EDID file for $c"
        fi
    done
}

remove_step() { # connectors
    for c in $1; do
        run edid-override remove "$c"
        check "edid-override remove $c: status 0 (got $st)" [ "$st" -eq 0 ]
        note "remove printed '$(quote "$msg")'"
    done
}

# remove_one: remove of the first connector, the others' files kept for the
# next boot.
remove_one() {
    remove_step "$con"
    # shellcheck disable=SC2046 # one path a line, without blanks
    initrd_names $(initrd_entries) >"$state/initrd-kept.txt"
    note "the next boot's command lines: '$(next_cmdline | tr '\n' '|')'"
    for c in $cons; do
        f=edid-override-$c.bin
        if [ "$c" = "$con" ]; then
            check "/usr/lib/firmware/edid/$f is gone" [ ! -e "/usr/lib/firmware/edid/$f" ]
            ! next_cmdline | grep -q "$c:"
            is "the boot configuration names no file for $c"
            ! grep -q "edid/$f\$" "$state/initrd-kept.txt"
            is "the initramfs to boot lacks edid/$f"
        else
            check "/usr/lib/firmware/edid/$f is kept" same "/usr/lib/firmware/edid/$f" "$(file_for "$c")"
            next_cmdline | grep -q "drm\.edid_firmware=$c:edid/$f\( \|\$\)"
            is "every entry has drm.edid_firmware=$c:edid/$f"
            grep -q "edid/$f\$" "$state/initrd-kept.txt"
            is "the initramfs to boot holds edid/$f"
        fi
    done
}

removed_step() {
    check "/proc/cmdline has no drm.edid_firmware=" sh -c '! grep -q drm.edid_firmware= /proc/cmdline'
    for c in $cons; do
        check "card0-$c's edid is QEMU's own" same "/sys/class/drm/card0-$c/edid" "$state/own-$c.bin"
    done
    snapshot "$state/initrd-after.txt" >"$state/after.sha256"
    if same "$state/before.sha256" "$state/after.sha256"; then
        pass "every file install touched is as before install (sha256)"
    else
        fail "files differ from before install: $(diff "$state/before.sha256" "$state/after.sha256" | sed -n 's/^[<>] *//p' | tr '\n' ' ')"
    fi
    for c in $cons; do
        ! grep -q "edid/edid-override-$c.bin\$" "$state/initrd-after.txt"
        is "the initramfs lacks edid/edid-override-$c.bin"
    done
    note "initramfs names against before install: $(diff "$state/initrd-before.txt" "$state/initrd-after.txt" | grep '^[<>]' | head -n 8 | tr '\n' ' ')"
}

# A user's own drm.edid_firmware= for the connector, made by hand as the
# README's "By hand" says for Debian, with the base block alone as its file,
# so that it differs from the one install is then given.
users=/lib/firmware/edid/monitor-edid.bin
by_hand() {
    run install -D -m 644 "$state/trim.bin" "$users"
    check "install -D -m 644 trim.bin $users: status 0 (got $st)" [ "$st" -eq 0 ]
    cat >/etc/initramfs-tools/hooks/edid-firmware <<'EOF'
#!/bin/sh
PREREQ=""
prereqs() { echo "$PREREQ"; }
case "$1" in prereqs) prereqs; exit 0 ;; esac
. /usr/share/initramfs-tools/hook-functions
edid=/lib/firmware/edid/monitor-edid.bin
[ -f "$edid" ] || exit 0
copy_file firmware "$edid" || [ $? -eq 1 ]
EOF
    chmod +x /etc/initramfs-tools/hooks/edid-firmware
    sed -i "s|^GRUB_CMDLINE_LINUX_DEFAULT=\"|&drm.edid_firmware=$con:edid/monitor-edid.bin |" /etc/default/grub
    note "/etc/default/grub: '$(grep '^GRUB_CMDLINE_LINUX' /etc/default/grub | tr '\n' '|')'"
    run update-grub
    check "update-grub: status 0 (got $st)" [ "$st" -eq 0 ]
    check "grub.cfg boots with drm.edid_firmware=$con:edid/monitor-edid.bin" \
        grep -q "drm\.edid_firmware=$con:edid/monitor-edid\.bin" /boot/grub/grub.cfg
    run update-initramfs -u -k all
    check "update-initramfs -u -k all: status 0 (got $st)" [ "$st" -eq 0 ]
    # shellcheck disable=SC2046 # one path a line, without blanks
    initrd_names $(initrd_entries) | grep -q "edid/monitor-edid.bin\$"
    is "the initramfs to boot holds edid/monitor-edid.bin"
}

# Booted with the user's value: install is refused with nothing changed, and
# its advice, followed to the letter, puts the given file in force (advised).
byhand_step() {
    check "/proc/cmdline has drm.edid_firmware=$con:edid/monitor-edid.bin" \
        grep -q "drm\.edid_firmware=$con:edid/monitor-edid\.bin" /proc/cmdline
    check "card0-$con's edid is the user's file" same "$sys/edid" "$state/trim.bin"
    cp /proc/cmdline "$state/cmdline-byhand.txt"
    snapshot "$state/initrd-byhand.txt" >"$state/byhand.sha256"
    run edid-override install "$con" "$state/ref.bin"
    note "install printed '$(quote "$msg")'"
    [ "$st" -eq 1 ] && case $msg in *"nothing changed. Its entry for $con comes first"*) true ;; *) false ;; esac
    is "edid-override install $con ref.bin: refused (status $st), the user's entry comes first"
    snapshot "$state/initrd-refused.txt" | cmp -s "$state/byhand.sha256" - &&
        cmp -s "$state/initrd-byhand.txt" "$state/initrd-refused.txt"
    is "the refused install changed no file"
    # The advice, as root needs no sudo.
    advice=$(printf '%s\n' "$msg" | sed -n 's/.*(sudo \(install -m 644 [^)]*\)).*/\1/p')
    check "the advice is: install -m 644 $state/ref.bin $users (got '$advice')" \
        [ "$advice" = "install -m 644 $state/ref.bin $users" ]
    run sh -c "$advice"
    check "$advice: status 0 (got $st)" [ "$st" -eq 0 ]
    run update-initramfs -u
    check "update-initramfs -u: status 0 (got $st)" [ "$st" -eq 0 ]
}
advised_step() {
    check "card0-$con's edid is the file given to install" same "$sys/edid" "$state/ref.bin"
    check "/proc/cmdline is that of the boot before" same /proc/cmdline "$state/cmdline-byhand.txt"
    ! journalctl -k -b -o cat | grep -Eq 'Requesting EDID firmware|Invalid firmware EDID'
    is "the kernel logged no error on an EDID firmware file"
    run edid-override status
    note "status: $st, printed '$(quote "$msg")'"
}

# The step after this one in the chain's plan.
next=$(tr ' ' '\n' <"$state/plan" | sed -n "/^$step\$/{n;p;}")
boot_info
case $step in
debugfs) debugfs_steps ;;
install) install_step ;;
installed)
    in_force_step "$cons" ""
    case $next in
    nofile)
        run rm "/lib/firmware/edid/$firmware"
        check "rm /lib/firmware/edid/$firmware: status 0" [ "$st" -eq 0 ]
        run update-initramfs -u
        check "update-initramfs -u without the file: status 0 (got $st)" [ "$st" -eq 0 ]
        [ "$st" -eq 0 ] || note "update-initramfs printed '$(quote "$msg")'"
        # shellcheck disable=SC2046 # one path a line, without blanks
        ! initrd_names $(initrd_entries) | grep -q "edid/$firmware\$"
        is "the rebuilt initramfs lacks edid/$firmware"
        ;;
    kept) remove_one ;;
    *) remove_step "$cons" ;;
    esac
    ;;
nofile)
    pass "booted with the parameter, the file gone from disk and initramfs"
    check "the connector's edid is QEMU's own" same "$sys/edid" "$state/own.bin"
    remove_step "$cons"
    ;;
kept)
    in_force_step "${cons#* }" "$con"
    remove_step "${cons#* }"
    ;;
removed)
    removed_step
    [ "$next" != byhand ] || by_hand
    ;;
byhand) byhand_step ;;
advised) advised_step ;;
*) fail "unknown step $step" ;;
esac
echo "${next:-finished}" >"$state/next"
sync
out "END $step fails=$fails"
