#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The commands that README.md and the manual page show on an EDID, run as a
# user would run them, each with what it must print.
#
# Each command is taken from the documents themselves: the one code line
# that holds the key (from the key to the end of the line), or with "block"
# that line and the rest of its code block. "R" looks in README.md, "M" in
# the rendered EXAMPLES of the manual page, "RM" in both, which must then
# show the same text; "-" runs the key itself, a check of what a sentence
# says. The rows of one sample run in one directory, in order, with `edidtrim`
# on PATH (and as build/edidtrim) and the sample copied to monitor-orig.bin,
# in.bin and dump.bin. Commands for root run as this user, on copies of the
# files they touch: /sys and /lib/firmware are directories beside the sample,
# with the sample as the connector's EDID, a list of its modes and an empty
# debugfs override file. Output is standard output and standard error; a
# first expected line "..." means that the lines after it must be among the
# output lines, otherwise the output must be exactly the expected lines.
# Usage: documented_commands_test.sh TOOL SOURCE_DIR
set -uo pipefail
tool=$1 source_dir=$2
. "$(dirname "$0")/script_support.sh" documented-commands
for program in edid-decode groff python3; do
    if ! command -v $program >/dev/null; then
        echo "$program not installed (Debian: ${program/groff/groff-base}): the documented commands are not run"
        exit 77
    fi
done

readme=$source_dir/README.md manpage=$work/manpage.txt
groff -t -man -Tascii -P-cbou "$source_dir/doc/edidtrim.1" 2>/dev/null |
    sed -n '/^EXAMPLES/,/^DIAGNOSTICS/p' >"$manpage"
mkdir -p "$work/bin"
ln -s "$tool" "$work/bin/edidtrim"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
# edid-override acts on the copies of the sample's directory.
printf '#!/bin/sh\nexec "%s/tool/edid-override" --root "$PWD" "$@"\n' "$source_dir" >"$work/bin/edid-override"
chmod +x "$work/bin/sudo" "$work/bin/edid-override"
PATH=$work/bin:$PATH

failures=0
report() { echo "FAIL: $*"; failures=$((failures + 1)); }

# find FILE INDENT KEY WHOLE_BLOCK: the command in FILE's code lines
# (indented by INDENT spaces or more) that holds KEY, without the indentation
# of its first line.
find_command() {
    key=$3 awk -v min="$2" -v block="$4" '
        BEGIN { key = ENVIRON["key"] }  # as written: -v would read its backslashes
        function indent(s) { match(s, /^ */); return RLENGTH }
        { line[NR] = $0 }
        indent($0) >= min && index($0, key) { n++; at = NR }
        END {
            if (n != 1) { exit n == 0 ? 2 : 3 }
            print substr(line[at], index(line[at], key))
            if (block)
                for (i = at + 1; i in line && indent(line[i]) >= min; i++)
                    print substr(line[i], indent(line[at]) + 1)
        }' "$1"
}

sample=
run_row() {
    local whole=$1 row_sample=$2 where=$3 key=$4 command="" text doc
    shift 4
    if [ "$row_sample" != "$sample" ]; then
        sample=$row_sample
        dir=$work/run/${sample//\//_}
        local src=$sample
        [[ $src == /* ]] || src=$source_dir/$sample
        rm -rf "$dir" && mkdir -p "$dir/build" &&
            ln -s "$tool" "$dir/build/edidtrim" &&
            ln -s "$source_dir/examples" "$dir/examples" &&
            for f in monitor-orig.bin in.bin dump.bin; do cp "$src" "$dir/$f"; done &&
            mkdir -p "$dir/sys/class/drm/card0-HDMI-A-1" "$dir/sys/kernel/debug/dri/0/HDMI-A-1" &&
            cp "$src" "$dir/sys/class/drm/card0-HDMI-A-1/edid" &&
            echo connected >"$dir/sys/class/drm/card0-HDMI-A-1/status" &&
            echo 1920x1080 >"$dir/sys/class/drm/card0-HDMI-A-1/modes" &&
            : >"$dir/sys/kernel/debug/dri/0/HDMI-A-1/edid_override"
    fi
    if [ "$where" = - ]; then
        command=$key
    else
        local docs=()
        [[ $where == *R* ]] && docs+=(README.md)
        [[ $where == *M* ]] && docs+=("the manual page")
        for doc in "${docs[@]}"; do
            if [ "$doc" = README.md ]; then
                text=$(find_command "$readme" 4 "$key" "$whole")
            else # its prose is indented by 7
                text=$(find_command "$manpage" 8 "$key" "$whole")
            fi
            case $? in
            0) ;;
            2) report "$doc has no command with: $key"; return ;;
            *) report "$doc has more than one command with: $key"; return ;;
            esac
            if [ -n "$command" ] && [ "$text" != "$command" ]; then
                report "README.md and the manual page differ:"$'\n'"$command"$'\n'"$text"
                return
            fi
            command=$text
        done
    fi
    # The example EDID's command writes to /tmp, others to the system's
    # files; here they write beside the sample.
    command=${command//\/tmp\//$dir\/}
    command=${command//\/sys\//$dir\/sys\/}
    command=${command//\/lib\/firmware\//$dir\/lib\/firmware\/}
    local output
    output=$(cd "$dir" && bash -c "$command" 2>&1)
    local expected
    if [ "${1-}" = ... ]; then
        shift
        for expected; do
            grep -qxF -- "$expected" <<<"$output" ||
                report "$sample: $command"$'\n'"printed no line: $expected"$'\n'"it printed:"$'\n'"$output"
        done
    else
        expected=$(printf '%s\n' "$@")
        [ "$output" = "$expected" ] ||
            report "$sample: $command"$'\n'"printed:"$'\n'"$output"$'\n'"instead of:"$'\n'"$expected"
    fi
}
row() { run_row "" "$@"; }
block() { run_row 1 "$@"; }

edid=tests/data
dvi='edidtrim --to-dvi monitor-orig.bin monitor-dvi.bin; echo $?'
default='edidtrim monitor-orig.bin monitor.bin; echo $?'
cost='if d=$(edid-decode monitor-orig.bin); then awk'
grep_audio='edid-decode monitor-dvi.bin | grep -E'
diff_all='diff <(edid-decode -s monitor-orig.bin)'
modes='edid-decode monitor.bin | grep -E'
failures_added='diff <(edid-decode -c monitor-orig.bin'
size='b=($(od'
eeodb_fix="python3 -c 'import sys; b = bytearray(open(sys.argv[1], \"rb\").read()); b[126]"
hdmi_forum_order='>   Vendor-Specific Data Block (HDMI Forum), OUI C4-5D-D8: HDMI Forum VSDB did not immediately follow the HDMI VSDB.'
dolby_audio='>   Vendor-Specific Audio Data Block (Dolby), OUI 00-D0-46: Audio information is present, but bit 6 of Byte 3 of the CTA-861 Extension header indicates no Basic Audio support.'
kept='  default conversion: kept on every driver' lost='  default conversion: lost on every driver'
dvi_kept='  no conversion, i915 audio=force-dvi: kept' dvi_lost='  no conversion, i915 audio=force-dvi: lost'

# sample                     where  command key           what it must print
# The first command of README.md, on the example EDID.
row examples/lg-hdmi-tv.bin   R  '{ build/edidtrim'        'edidtrim exit status 1 (1 means written)'
row examples/lg-hdmi-tv.bin   R  'cat dump.bin | edidtrim --to-dvi /dev/stdin monitor-dvi.bin'
row examples/lg-hdmi-tv.bin   -  'edidtrim --to-dvi monitor.bin' 'ERROR: Input file "--to-dvi" could not be opened.'
block examples/lg-hdmi-tv.bin M  'if edidtrim in.bin out.bin; then'
# What a conversion costs: the preferred mode against 165 MHz, and on i915
# against an HDMI Forum block's maximum above 340 MHz; i915's force-dvi
# against the HDMI block's maximum, which the EDID still holds.
row $edid/0075A7E3DDB3.bin   RM "$cost"                   'preferred mode at 241.67 MHz' "$lost" '  --to-dvi: lost on amdgpu, radeon and nouveau, lost on i915' "$dvi_lost"
row $edid/081D31A5BB76.bin   RM "$cost"                   'preferred mode at 533.25 MHz' "$lost" '  --to-dvi: lost on amdgpu, radeon and nouveau, kept on i915' "$dvi_kept"
row $edid/1AB5475F5AEF.bin   RM "$cost"                   'preferred mode at 148.5 MHz' "$kept" '  --to-dvi: kept on amdgpu, radeon and nouveau, kept on i915' "$dvi_kept"
row $edid/09E36801C167.bin   RM "$cost"                   'preferred mode at 297 MHz' "$lost" '  --to-dvi: lost on amdgpu, radeon and nouveau, lost on i915' "$dvi_kept"
row $edid/AC1C6B0BCFB1.bin   RM "$cost"                   'preferred mode at 533.25 MHz' "$lost" '  --to-dvi: lost on amdgpu, radeon and nouveau, lost on i915' "$dvi_kept"
row $edid/DD0F5EF7616D.bin   RM "$cost"                   'no detailed timing in the EDID: nothing to check'
# edid-decode's failure is one, not a pass: an empty read of a connector,
# and the EDID that Debian 12's edid-decode crashes on (where it does).
row /dev/null                RM "$cost"                   'edid-decode failed (status 255): nothing was checked'
if decoded=$(edid-decode "$source_dir/$edid/44B28FEE3FC1.bin" 2>&1); then
    echo "this edid-decode decodes 44B28FEE3FC1.bin (${#decoded} characters): its failure is not shown"
else
    crashed=$?
    row $edid/44B28FEE3FC1.bin RM "$cost"                 "edid-decode failed (status $crashed): nothing was checked"
fi
row $edid/44B28FEE3FC1.bin   R  'od -An -tu1 -j54 -N2 monitor-orig.bin' 'first detailed timing at 67.31 MHz'
# An EEODB that announces 2 extensions while byte 126 says 1.
row $edid/D82B6CDA74B2.bin   RM "$dvi"                    1
row $edid/D82B6CDA74B2.bin   R  "$default"                1
row $edid/D82B6CDA74B2.bin   RM "$grep_audio"
row $edid/D82B6CDA74B2.bin   R  "$diff_all"               ... '<   Basic audio support' '<   Speaker Allocation Data Block:'
row $edid/D82B6CDA74B2.bin   R  "$modes"                  ... '    DTD 1:  2560x1440   59.950550 Hz  16:9     88.787 kHz    241.500000 MHz (590 mm x 334 mm)'
row $edid/D82B6CDA74B2.bin   R  "$failures_added"         "$hdmi_forum_order"
block $edid/D82B6CDA74B2.bin RM "$size"                   'announced 256' 'EEODB 384' 'file 384'
row $edid/D82B6CDA74B2.bin   R  "$eeodb_fix"
row $edid/D82B6CDA74B2.bin   R  'edidtrim --to-dvi monitor-eeodb.bin monitor-dvi.bin; echo $?' 1
block $edid/D82B6CDA74B2.bin RM "$size"                   'announced 384' 'EEODB 384' 'file 384'
# A Dolby audio block, which --to-dvi keeps.
row $edid/309DEA058D55.bin   RM "$dvi"                    1
row $edid/309DEA058D55.bin   R  "$default"                1
row $edid/309DEA058D55.bin   RM "$grep_audio"
row $edid/309DEA058D55.bin   R  "$failures_added"         "$hdmi_forum_order" "$dolby_audio"
block $edid/309DEA058D55.bin RM "$size"                   'announced 256' 'file 256'
row $edid/309DEA058D55.bin   R  "$modes"                  ... '    DTD 1:  3840x2160   60.000000 Hz  16:9    135.000 kHz    594.000000 MHz (1600 mm x 900 mm)'
row $edid/309DEA058D55.bin   R  'cp monitor-dvi.bin monitor-edid.bin'
# Root's commands on copies: read the EDID, try the override in debugfs and
# reset it, install it, and see it in place once the kernel uses it.
row $edid/309DEA058D55.bin   RM 'cat /sys/class/drm/card0-HDMI-A-1/edid > monitor-orig.bin'
row $edid/309DEA058D55.bin   R  'grep -H . /sys/class/drm/card*-*/status' ... "$work/run/tests_data_309DEA058D55.bin/sys/class/drm/card0-HDMI-A-1/status:connected"
row $edid/309DEA058D55.bin   R  "sudo sh -c 'ls /sys/kernel/debug/dri/*/HDMI-A-1/edid_override'" "$work/run/tests_data_309DEA058D55.bin/sys/kernel/debug/dri/0/HDMI-A-1/edid_override"
# From the probe on, the connector's EDID is the override.
row $edid/309DEA058D55.bin   -  'ln -sf ../../../kernel/debug/dri/0/HDMI-A-1/edid_override /sys/class/drm/card0-HDMI-A-1/edid'
block $edid/309DEA058D55.bin R  'in=monitor-orig.bin'     1 'override active' 1920x1080
row $edid/309DEA058D55.bin   R  'echo 1 | sudo tee /sys/kernel/debug/dri/0/HDMI-A-1/trigger_hotplug >/dev/null'
row $edid/309DEA058D55.bin   -  'cmp /sys/kernel/debug/dri/0/HDMI-A-1/edid_override monitor-dvi.bin && echo same' same
row $edid/309DEA058D55.bin   -  'echo connected > /sys/class/drm/card0-HDMI-A-1/status; echo edid > /sys/kernel/debug/dri/0/HDMI-A-1/edid_override'
block $edid/309DEA058D55.bin R 'printf reset | sudo tee /sys/kernel/debug/dri/0/HDMI-A-1/edid_override >/dev/null'
row $edid/309DEA058D55.bin   -  'cat /sys/kernel/debug/dri/0/HDMI-A-1/edid_override; echo; cat /sys/class/drm/card0-HDMI-A-1/status' reset detect
block $edid/309DEA058D55.bin M  'edidtrim --to-dvi monitor-orig.bin /sys/kernel/debug/dri/0/HDMI-A-1/edid_override'
row $edid/309DEA058D55.bin   -  'cat /sys/kernel/debug/dri/0/HDMI-A-1/edid_override; echo; cat /sys/class/drm/card0-HDMI-A-1/status' reset detect
# edid-override's try, reset and status, as the README gives them.
override_dir=$work/run/tests_data_309DEA058D55.bin
row $edid/309DEA058D55.bin   R  'sudo edid-override try HDMI-A-1 monitor-edid.bin' ... 'override in force on card0-HDMI-A-1: its edid now holds monitor-edid.bin'
row $edid/309DEA058D55.bin   -  'cmp /sys/kernel/debug/dri/0/HDMI-A-1/edid_override monitor-edid.bin && echo same' same
row $edid/309DEA058D55.bin   R  'sudo edid-override reset HDMI-A-1' ... "+ echo detect > $override_dir/sys/class/drm/card0-HDMI-A-1/status"
row $edid/309DEA058D55.bin   -  'cat /sys/kernel/debug/dri/0/HDMI-A-1/edid_override' reset
row $edid/309DEA058D55.bin   R  'edid-override status HDMI-A-1' ... '  installed: nothing by edid-override'
row $edid/309DEA058D55.bin   R  'sudo install -D -m 644 monitor-edid.bin /lib/firmware/edid/monitor-edid.bin'
row $edid/309DEA058D55.bin   -  'rm /sys/class/drm/card0-HDMI-A-1/edid && cp monitor-edid.bin /sys/class/drm/card0-HDMI-A-1/edid'
row $edid/309DEA058D55.bin   R  'cmp /sys/class/drm/card0-HDMI-A-1/edid /lib/firmware/edid/monitor-edid.bin' 'override active'
# Dumps that repeat, to 256 and to 512 bytes: the second CEA-861 extension
# still announces audio and HDMI until the input is cut.
cut='head -c $(( ($(od -An -tu1 -j126 -N1 monitor-orig.bin) + 1) * 128 ))'
row $edid/09E36801C167.bin   RM "$dvi"                    1
row $edid/09E36801C167.bin   RM "$grep_audio"             '  Basic audio support' '  Audio Data Block:' '  Vendor-Specific Data Block (HDMI), OUI 00-0C-03:'
row $edid/09E36801C167.bin   R  "$failures_added"         ... '>   Byte 3 must be the same for all CTA-861 Extension Blocks.'
block $edid/09E36801C167.bin RM "$size"                   'announced 256' 'file 512'
row $edid/09E36801C167.bin   R  "$cut"
row $edid/09E36801C167.bin   R  'edidtrim --to-dvi monitor-cut.bin monitor-dvi.bin; echo $?' 1
block $edid/09E36801C167.bin RM "$size"                   'announced 256' 'file 256'
row $edid/09E36801C167.bin   RM "$grep_audio"
row $edid/1A9C3011C33F.bin   RM "$dvi"                    1
block $edid/1A9C3011C33F.bin RM "$size"                   'announced 512' 'file 1024'
row $edid/1A9C3011C33F.bin   R  "$cut"
row $edid/1A9C3011C33F.bin   R  'edidtrim --to-dvi monitor-cut.bin monitor-dvi.bin; echo $?' 1
block $edid/1A9C3011C33F.bin RM "$size"                   'announced 512' 'file 512'
row $edid/1A9C3011C33F.bin   RM "$grep_audio"
row $edid/1A9C3011C33F.bin   R  "$failures_added"         '> Block 2, CTA-861 Extension Block:' "$hdmi_forum_order"
# Several EDIDs one after the other, the first without extensions: cut to
# its 128 bytes, neither conversion has anything to do.
row $edid/32DC348CFD2F.bin   RM "$dvi"                    1
block $edid/32DC348CFD2F.bin RM "$size"                   'announced 128' 'file 640'
row $edid/32DC348CFD2F.bin   -  'head -c 128 monitor-orig.bin > monitor-cut.bin; edidtrim monitor-cut.bin monitor.bin; echo $?' 'ERROR: Input EDID already has extensions flag cleared.' 0
# Modes only in a DisplayID extension: the default conversion leaves none.
row $edid/473E79FBFED5.bin   R  "$default"                1
row $edid/473E79FBFED5.bin   R  "$modes"
# Damaged data block headers: the flag goes, the audio data block stays.
row fuzz/seeds/out-of-bounds-after-removable.bin RM "$dvi" 'ERROR: CEA861 block table address out of bounds.' 1
row fuzz/seeds/out-of-bounds-after-removable.bin RM "$grep_audio" ... '  Audio Data Block:'
# A bad checksum in block 1, repaired before the conversion.
row $edid/F92035110AC1.bin   RM "$dvi"                    'ERROR: Input EDID does not appear to be valid. (Block number 1 has an invalid checksum.)' 0
row $edid/F92035110AC1.bin   R  "python3 -c 'import sys; b = bytearray(open(sys.argv[1], \"rb\").read()); o ="
row $edid/F92035110AC1.bin   -  'edidtrim --to-dvi monitor-fixed.bin monitor-dvi.bin; echo $?' 1
# No extension to remove: the manual page's script says so.
block $edid/0AEA76CED24F.bin M  'if edidtrim in.bin out.bin; then' 'ERROR: Input EDID already has extensions flag cleared.' 'nothing written'

# The install into /usr/local and its removal, run as written but into a
# DESTDIR and with the build directory here: the manifest must name exactly
# the files that this install put there, so that the removal takes them all
# and nothing else, and then the directories that the install made, but not
# the ones that Debian's base-files makes. The manifest leaves DESTDIR out,
# so the removal reads the names with it put in front: never the system's
# own files.
install_command=$(find_command "$readme" 4 'cmake -S . -B build-install' "") &&
    uninstall_command=$(find_command "$readme" 4 "xargs -d '\n' sudo rm -f -- < build-install/" "") &&
    rmdir_command=$(find_command "$readme" 4 'sudo rmdir --ignore-fail-on-non-empty /usr/local/' "") ||
    report "README.md has no install into build-install and its removal"
dest=$work/dest
mkdir -p "$dest/usr/share" "$dest/usr/local/bin" "$dest/usr/local/share/man"
echo "not edidtrim's" >"$dest/usr/share/other"
directories() { (cd "$dest" && find . -type d | LC_ALL=C sort); }
directories_before=$(directories)
if [ -n "${rmdir_command-}" ] && (cd "$source_dir" && DESTDIR=$dest bash -c "${install_command//build-install/$work/build-install}") >"$work/install.log" 2>&1; then
    installed=$(cd "$dest" && find . -type f ! -path ./usr/share/other | sed 's|^\.||' | LC_ALL=C sort)
    listed=$(LC_ALL=C sort "$work/build-install/install_manifest.txt")
    [ "$installed" = "$listed" ] || report "the install put there:"$'\n'"$installed"$'\n'"its manifest lists:"$'\n'"$listed"
    grep -qx /usr/local/bin/edidtrim <<<"$installed" && ! grep -qv '^/usr/local/' <<<"$installed" ||
        report "the install is not the tool in /usr/local:"$'\n'"$installed"
    sed "s|^|$dest|" "$work/build-install/install_manifest.txt" >"$work/manifest-in-dest"
    uninstall_command=${uninstall_command//build-install\/install_manifest.txt/$work/manifest-in-dest}
    if [[ $uninstall_command == *"< $work/manifest-in-dest" ]] && ! grep -qv "^$dest/" "$work/manifest-in-dest"; then
        (cd "$work" && bash -c "$uninstall_command") || report "the removal failed"
        (cd "$work" && bash -c "${rmdir_command//\/usr\/local\//$dest/usr/local/}") ||
            report "the removal of the directories failed: $rmdir_command"
    else
        report "the removal does not read the install's manifest: $uninstall_command"
    fi
    left=$(cd "$dest" && find . -type f | sed 's|^\.||')
    [ "$left" = /usr/share/other ] || report "the removal left:"$'\n'"$left"
    directories_after=$(directories)
    [ "$directories_after" = "$directories_before" ] ||
        report "the directories before the install:"$'\n'"$directories_before"$'\n'"after its removal:"$'\n'"$directories_after"
else
    report "the install failed:"$'\n'"$(tail -20 "$work/install.log")"
fi

[ $failures -eq 0 ] || exit 1
echo "every documented command printed what it must"
