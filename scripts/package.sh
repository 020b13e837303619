#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the source package and the .deb through debian/ (dpkg-buildpackage
# -F, unsigned) from a copy of this tree in WORKDIR, so that what a Debian
# build writes (its build folder, debian/ivadi-serve/, the results beside the
# tree) never lands in the working tree; then moves the .dsc, the source
# tarball, the .deb files, the .buildinfo and the .changes to OUTDIR. The
# copy holds what a clean clone would, and the files not yet committed:
# git's files less those it ignores (or, outside git, the tree less its build
# folders), so that nothing of a build or an editor goes into the source
# package. The build runs the tests that debian/rules names, unless
# DEB_BUILD_OPTIONS holds nocheck, with parallel=N jobs from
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
rm -f "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$work"/*.dsc "$work"/*.tar.*
if git -C "$here" rev-parse --show-toplevel >/dev/null 2>&1 &&
    [[ $(git -C "$here" rev-parse --show-toplevel) == "$here" ]]; then
    # Tracked files still there and untracked ones not ignored.
    (cd "$here" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi; done |
        tar --null --no-recursion -T - -cf -) | tar -C "$work/ivadi-serve" -xf -
else
    tar -C "$here" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./out \
        --exclude=__pycache__ -cf - . | tar -C "$work/ivadi-serve" -xf -
fi
(cd "$work/ivadi-serve" && dpkg-buildpackage -us -uc -F -J"$jobs")
for f in "$work"/*.dsc "$work"/*.tar.* "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
    mv -f "$f" "$out/"
    echo "$out/$(basename "$f")"
done
