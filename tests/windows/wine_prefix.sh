#!/bin/sh
# Test fixture: makes (or brings up to date) the private wine prefix that
# WINEPREFIX names, once per test run, since the first start of wine in a
# prefix is slow. Without wine there is nothing to do: the tests skip.
command -v wineboot >/dev/null 2>&1 || exit 0
mkdir -p "$WINEPREFIX"
exec wineboot --init >/dev/null 2>&1
