#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: wine_ready.sh PROGRAM.exe COMMAND...
# Runs the test COMMAND when wine, for a 32-bit PROGRAM the 32-bit wine too,
# and the Windows build's PROGRAM are there; otherwise says why and skips
# (status 77), or fails when IVADI_REQUIRE_WINE=1 (make test sets it, so that
# CI never skips these tests silently).
program=$1
shift

# True for a 32-bit program: its PE optional header's magic is 0x10b.
is_32_bit() {
    header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    [ "$(od -An -tx2 -j$((header + 24)) -N2 "$1" | tr -d ' ')" = 010b ]
}

reason=
if ! command -v wine >/dev/null 2>&1; then
    reason="wine is not installed (scripts/deps.sh wine)"
elif [ ! -f "$program" ]; then
    reason="there is no $program (make windows)"
elif is_32_bit "$program" && [ ! -x /usr/lib/wine/wine ]; then
    reason="the 32-bit wine is not installed (scripts/deps.sh wine32)"
fi
if [ -n "$reason" ]; then
    echo "wine tests skipped: $reason"
    [ "${IVADI_REQUIRE_WINE:-}" = 1 ] && exit 1
    exit 77
fi
exec "$@"
