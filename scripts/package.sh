#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb through debian/ (dpkg-buildpackage, binary only, unsigned)
# from a copy of this tree in WORKDIR, so that what a Debian build writes
# (its build folder, debian/ivadi-serve/, the results beside the tree) never
# lands in the working tree; then moves the .deb files, the .buildinfo and
# the .changes to OUTDIR.
# Usage: scripts/package.sh OUTDIR WORKDIR
set -euo pipefail
out=${1:?usage: scripts/package.sh OUTDIR WORKDIR}
work=${2:?usage: scripts/package.sh OUTDIR WORKDIR}
here=$(cd "$(dirname "$0")/.." && pwd)

rm -rf "$work/ivadi-serve"
mkdir -p "$work/ivadi-serve" "$out"
rm -f "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes
tar -C "$here" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./out \
    --exclude=__pycache__ -cf - . | tar -C "$work/ivadi-serve" -xf -
(cd "$work/ivadi-serve" && dpkg-buildpackage -us -uc -b -J8)
for f in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
    mv -f "$f" "$out/"
    echo "$out/$(basename "$f")"
done
