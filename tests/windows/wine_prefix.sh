#!/bin/sh
# SPDX-License-Identifier: MIT
# Test fixture: makes (or brings up to date) the private wine prefix that
# WINEPREFIX names, once per test run, and leaves wine up for the tests:
#   1. wineboot --init makes the prefix (without address space
#      randomization, as wine64.sh and wine32.sh run programs). It returns
#      while programs that it started still finish it (the 32-bit half, the
#      registry), and the wine server it started then shuts down by itself
#      a few seconds after the last program ends, killing any program that
#      starts meanwhile.
#   2. So the fixture waits for that server to end (wineserver -w), which
#      also writes the whole registry to the prefix,
#   3. starts the server for the tests, kept up until wine.stop ends it
#      (wineserver -p), so that no gap between tests shuts it down,
#   4. and runs one trivial program under each loader that the tests use.
# A step that fails ends the fixture with wine's own messages, so that the
# tests that need it are not run. Without wine there is nothing to do: the
# tests skip.
command -v wineboot >/dev/null 2>&1 || exit 0
here=$(dirname "$0")
log=$(mktemp)
out=$(mktemp)
trap 'rm -f "$log" "$out"' EXIT

# Ends the fixture: "wine failed: WHAT", then what wine printed.
wine_failed() {
    echo "wine failed: $1 (WINEPREFIX=$WINEPREFIX); wine's own messages:"
    cat "$out" "$log" | sed 's/^/  /'
    exit 1
}

# Runs a step with wine's error messages shown (the tests hide them).
step() {
    WINEDEBUG=fixme-all "$@" >"$out" 2>"$log" </dev/null
}

# A server left by an interrupted run (step 3 makes it persistent) would
# keep step 2 waiting.
wineserver -k >/dev/null 2>&1
# A prefix made before the 32-bit wine was installed has no 32-bit system
# folder, and no update adds one: it is made anew.
if [ -x /usr/lib/wine/wine ] && [ -d "$WINEPREFIX/drive_c/windows" ] &&
    [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"

step setarch -R wineboot --init || wine_failed "wineboot --init ended with status $?"
step wineserver -w || wine_failed "wineserver -w ended with status $?"
step wineserver -p || wine_failed "the wine server did not start (status $?)"

# ready: the program ran; "\r\n" is the console's line end.
check_ready() {
    what=$1
    shift
    step "$@"
    status=$?
    if [ $status -ne 0 ] || [ "$(tr -d '\r' <"$out")" != ready ]; then
        wine_failed "$what did not run (status $status)"
    fi
}
check_ready "a 64-bit program" sh "$here/wine64.sh" cmd /c echo ready
if [ -x /usr/lib/wine/wine ]; then
    check_ready "a 32-bit program" sh "$here/wine32.sh" 'C:\windows\syswow64\cmd.exe' /c echo ready
fi
echo "wine is up in $WINEPREFIX"
