#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: wine64.sh PROGRAM.exe ARGS...
# Runs a 64-bit Windows program under the 64-bit wine loader itself, where
# Debian keeps it, and under wine otherwise. Once the 32-bit wine is
# installed, wine is the 32-bit loader: it hands a 64-bit program on to the
# 64-bit one through start.exe and ShellExecuteEx, a process more, whose pid
# is not the program's, and which under load now and then fails with
# "ShellExecuteEx failed: Internal error" instead of starting the program.
#
# The loader runs without address space randomization (setarch -R, which
# every process that wine starts from it inherits). Debian's 64-bit loader
# has no preloader to reserve wine's fixed addresses before the kernel lays
# out the process, and the kernel puts the loader's heap anywhere in the
# 1 GiB above it; about once in 7000 starts the heap covers the page where
# wine then maps its shared user data (0x7ffe0000), and the program ends at
# once with status 1, saying only, where wine's errors are shown, "failed
# to map the shared user data: c0000018".
if [ -x /usr/lib/wine/wine64 ]; then
    exec setarch -R /usr/lib/wine/wine64 "$@"
fi
exec setarch -R wine "$@"
