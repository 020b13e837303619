#!/bin/sh
# SPDX-License-Identifier: MIT
# Test fixture: makes (or brings up to date) the private wine prefix that
# WINEPREFIX names, once per test run, since the first start of wine in a
# prefix is slow. Without wine there is nothing to do: the tests skip.
command -v wineboot >/dev/null 2>&1 || exit 0
# A prefix made before the 32-bit wine was installed has no 32-bit system
# folder, and no update adds one: it is made anew.
if [ -x /usr/lib/wine/wine ] && [ -d "$WINEPREFIX/drive_c/windows" ] &&
    [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"
exec wineboot --init >/dev/null 2>&1
