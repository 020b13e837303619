#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: wine32.sh PROGRAM.exe ARGS...
# Runs a 32-bit Windows program under wine, without address space
# randomization, as wine64.sh runs a 64-bit one: a 64-bit program that it
# starts (cmd.exe, say) then starts as wine64.sh's would.
exec setarch -R wine "$@"
