#!/bin/sh
# Usage: wine_ready.sh PROGRAM.exe COMMAND...
# Runs the test COMMAND when wine and the Windows build's PROGRAM are there;
# otherwise says why and skips (status 77), or fails when IVADI_REQUIRE_WINE=1
# (make test sets it, so that CI never skips these tests silently).
program=$1
shift
reason=
if ! command -v wine >/dev/null 2>&1; then
    reason="wine is not installed (scripts/deps.sh wine)"
elif [ ! -f "$program" ]; then
    reason="there is no $program (make windows)"
fi
if [ -n "$reason" ]; then
    echo "wine tests skipped: $reason"
    [ "${IVADI_REQUIRE_WINE:-}" = 1 ] && exit 1
    exit 77
fi
exec "$@"
