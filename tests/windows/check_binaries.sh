#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_binaries.sh BUILD32 BUILD64
# The Windows builds as shipped: each program imports only Windows' own DLLs
# (none of the toolchain's, so one .exe runs alone), ivadi-serve finds the
# driver library at run time, and the test fake exports the nine calls and
# the latency timer and event character calls by undecorated names, as the
# driver does (each build's import and export tables).
# Skips (77) when a build or objdump is missing, fails under IVADI_REQUIRE_WINE=1.
status=0
fail() { echo "FAIL: $*"; status=1; }
skip() {
    echo "skipped: $*"
    [ "${IVADI_REQUIRE_WINE:-}" = 1 ] && exit 1
    exit 77
}
for pair in "i686:$1" "x86_64:$2"; do
    arch=${pair%%:*} build=${pair#*:}
    objdump=$arch-w64-mingw32-objdump
    command -v "$objdump" >/dev/null 2>&1 || skip "no $objdump (scripts/deps.sh windows)"
    for exe in src/ivadi-serve.exe tools/ivadi-client.exe; do
        [ -f "$build/$exe" ] || skip "there is no $build/$exe (make windows)"
        dlls=$("$objdump" -p "$build/$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
        for dll in $dlls; do
            case "$dll" in
            kernel32.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | user32.dll) ;;
            *) fail "$build/$exe imports $dll" ;;
            esac
        done
    done
    imports=$("$objdump" -p "$build/src/ivadi-serve.exe")
    for call in LoadLibraryA GetProcAddress; do
        echo "$imports" | grep -q "[[:space:]]$call\$" || fail "$build/src/ivadi-serve.exe does not import $call"
    done
    fake=$build/tests/windows/fake/ftd2xx.dll
    [ -f "$fake" ] || skip "there is no $fake (make windows)"
    exports=$("$objdump" -p "$fake" | sed -n '/Ordinal\/Name Pointer/,/^$/p' | sed -n 's/^\t\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
    wanted="FT_Close FT_ListDevices FT_OpenEx FT_Purge FT_Read FT_ResetDevice FT_SetChars FT_SetLatencyTimer FT_SetTimeouts FT_SetUSBParameters FT_Write "
    [ "$exports" = "$wanted" ] || fail "$fake exports '$exports', not '$wanted'"
done
[ $status -eq 0 ] && echo "both Windows builds are self-contained and export/import as expected"
exit $status
