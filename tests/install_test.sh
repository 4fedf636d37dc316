#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary DESTDIR and checks that exactly the tool
# and edid-override, their manual pages, the bash completion, the copyright
# file and changelog arrive, and that the installed tool runs, needs the C library alone and is
# hardened as the build says (where hardening-check exists); then, where
# dpkg-deb exists, that cpack's Debian package holds the same files with sound
# control fields, and that lintian (where it exists) finds no error or warning
# in it.
# Usage: install_test.sh CMAKE CPACK BUILD_DIR VERSION HARDENING RUNTIME
# HARDENING is "full", "nofortify" (sanitizers, or no optimisation) or "off".
# RUNTIME is "none" (the tool needs the C library alone) or "sanitized".
set -euo pipefail
cmake=$1 cpack=$2 build=$3 version=$4 hardening=$5 runtime=$6

. "$(dirname "$0")/script_support.sh" install

expected='usr/bin/edid-override
usr/bin/edidtrim
usr/share/bash-completion/completions/edidtrim
usr/share/doc/edidtrim/changelog.gz
usr/share/doc/edidtrim/copyright
usr/share/man/man1/edid-override.1.gz
usr/share/man/man1/edidtrim.1.gz'

DESTDIR="$work/root" quiet "$cmake" --install "$build" --prefix /usr
installed=$(cd "$work/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files differ:
$installed"
for program in edidtrim edid-override; do
    [ -x "$work/root/usr/bin/$program" ] || fail "$program is not executable"
    gzip -t "$work/root/usr/share/man/man1/$program.1.gz" || fail "the manual page of $program is not gzip"
done
sh "$work/root/usr/bin/edid-override" --help | grep -q '^Usage: edid-override ' ||
    fail "the installed edid-override does not print its usage"
doc=$work/root/usr/share/doc/edidtrim
[ "$(head -1 "$doc/copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright is not in the machine-readable format"
top=$(gzip -dc "$doc/changelog.gz" | head -1) || fail "changelog is not gzip"
[[ $top == "edidtrim ($version) "* ]] || fail "changelog does not begin with $version: $top"

# The installed tool itself: the usage text and its status 0.
set +e
out=$("$work/root/usr/bin/edidtrim")
status=$?
set -e
[ $status -eq 0 ] || fail "usage ended with status $status"
[ "${out%%$'\n'*}" = "Usage: $work/root/usr/bin/edidtrim [--to-dvi] input_file output_file" ] ||
    fail "unexpected usage text: $out"

# The shared libraries it needs: the C library alone; the sanitizers bring
# their own runtimes.
needed=$(readelf -d "$work/root/usr/bin/edidtrim" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | LC_ALL=C sort | tr '\n' ' ')
case $runtime in
none) [ "$needed" = "libc.so.6 " ] || fail "the tool needs more than libc.so.6: $needed" ;;
sanitized) [[ $needed == *"libc.so.6 "* ]] || fail "the tool does not need libc.so.6: $needed" ;;
*) fail "unknown RUNTIME $runtime" ;;
esac

if command -v hardening-check >/dev/null && [ "$hardening" != off ]; then
    # Debian 12's and 13's C start files carry no CET marking, so the linker
    # cannot mark the tool either, whatever it is compiled with.
    options=(--nocfprotection)
    # Branch protection (BTI and PAC, -mbranch-protection) is AArch64's
    # alone, and the build does not ask for it; hardening-check from
    # devscripts 2.25 on checks for it on every architecture.
    usage=$(hardening-check --help 2>&1 || true)
    [[ $usage == *--nobranchprotection* ]] && options+=(--nobranchprotection)
    [ "$hardening" = nofortify ] && options+=(--nofortify)
    hardening-check --quiet "${options[@]}" "$work/root/usr/bin/edidtrim" ||
        fail "the installed tool is not hardened"
fi

if ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-deb not installed: the Debian package is not checked"
    exit 0
fi
quiet "$cpack" -G DEB -B "$work/package" --config "$build/CPackConfig.cmake"
debs=("$work"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | LC_ALL=C sort)
[ "$packaged" = "$expected" ] || fail "packaged files differ:
$packaged"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = edidtrim ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
if [ "$runtime" = sanitized ]; then
    [[ $(field Depends) =~ (^|, )libc6($| |,) ]] || fail "Depends: $(field Depends)"
else
    [[ $(field Depends) =~ ^libc6(\ \([^\)]*\))?$ ]] || fail "Depends: $(field Depends)"
fi
[ -n "$(field Description)" ] || fail "no Description"
if command -v lintian >/dev/null; then
    quiet lintian --pedantic --fail-on error,warning "$deb"
fi
echo "installed and packaged: $(basename "$deb")"
