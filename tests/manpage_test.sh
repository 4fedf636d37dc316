#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the manual page, its table included, with every groff warning
# enabled: any warning, or a NAME section that man-db cannot index, fails.
# Usage: manpage_test.sh PAGE
set -euo pipefail
page=$1
if ! command -v groff >/dev/null; then
    echo "groff not installed (Debian: groff-base)"
    exit 77
fi
warnings=$(groff -t -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff warnings for $page:"
    echo "$warnings"
    exit 1
fi
if command -v lexgrog >/dev/null; then
    whatis=$(lexgrog "$page") || { echo "lexgrog cannot read NAME: $whatis"; exit 1; }
    echo "$whatis"
fi
