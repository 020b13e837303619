#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: wine64.sh PROGRAM.exe ARGS...
# Runs a 64-bit Windows program under the 64-bit wine loader itself, where
# Debian keeps it, and under wine otherwise. Once the 32-bit wine is
# installed, wine is the 32-bit loader: it hands a 64-bit program on to the
# 64-bit one through start.exe and ShellExecuteEx, a process more, whose pid
# is not the program's, and which under load now and then fails with
# "ShellExecuteEx failed: Internal error" instead of starting the program.
if [ -x /usr/lib/wine/wine64 ]; then
    exec /usr/lib/wine/wine64 "$@"
fi
exec wine "$@"
