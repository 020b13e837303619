#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb through debian/ (dpkg-buildpackage, binary only, unsigned)
# from a copy of this tree in WORKDIR, so that what a Debian build writes
# (its build folder, debian/ivadi-serve/, the results beside the tree) never
# lands in the working tree; then moves the .deb files, the .buildinfo and
# the .changes to OUTDIR. The build runs the tests that debian/rules names,
# unless DEB_BUILD_OPTIONS holds nocheck, with parallel=N jobs from
# DEB_BUILD_OPTIONS (4 when it names none).
# Usage: [DEB_BUILD_OPTIONS=...] scripts/package.sh OUTDIR WORKDIR
set -euo pipefail
out=${1:?usage: scripts/package.sh OUTDIR WORKDIR}
work=${2:?usage: scripts/package.sh OUTDIR WORKDIR}
here=$(cd "$(dirname "$0")/.." && pwd)

jobs=4
for option in ${DEB_BUILD_OPTIONS:-}; do
    case $option in
    parallel=*) jobs=${option#parallel=} ;;
    esac
done
case $jobs in
'' | *[!0-9]* | 0) echo "scripts/package.sh: parallel=$jobs in DEB_BUILD_OPTIONS is not a number of jobs" >&2; exit 2 ;;
esac

rm -rf "$work/ivadi-serve"
mkdir -p "$work/ivadi-serve" "$out"
rm -f "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes
tar -C "$here" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./out \
    --exclude=__pycache__ -cf - . | tar -C "$work/ivadi-serve" -xf -
(cd "$work/ivadi-serve" && dpkg-buildpackage -us -uc -b -J"$jobs")
for f in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
    mv -f "$f" "$out/"
    echo "$out/$(basename "$f")"
done
