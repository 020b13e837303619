#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that a make target needs, or prints the exact
# command when it cannot (not root); without dpkg it only names them.
# Usage: scripts/deps.sh GROUP...
set -euo pipefail

# The Debian packages that debian/control's Build-Depends names, so that
# make package installs what dpkg-buildpackage checks for: each first
# alternative, without its version, architecture or build profile; the
# names that debhelper provides (its compat level, the dh-sequence-* add-ons
# it ships) as debhelper itself, which dpkg-query knows as installed. An
# add-on of another package would need its own line here (packaging.deps
# checks the group against debian/control with dpkg's own parser).
build_depends() {
    local control
    control="$(dirname "$0")/../debian/control"
    awk '
        /^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, "") }
        on && /^[^ \t]/ && !/^Build-Depends:/ { on = 0 }
        on { deps = deps " " $0 }
        END { print deps }' "$control" |
        tr ',' '\n' | sed -e 's/|.*//' -e 's/[(<[].*//' -e 's/:[a-z]*//' -e 's/[[:space:]]//g' |
        sed -e 's/^debhelper-compat$/debhelper/' -e 's/^dh-sequence-.*/debhelper/' |
        awk 'NF && !seen[$0]++'
}

packages_for() {
    case "$1" in
    build) echo cmake ninja-build g++ make pkg-config libcli11-dev libftdi1-dev libusb-1.0-0-dev ;;
    # autopkgtest and debootstrap: the package's own tests (debian/tests),
    # run in a chroot of the distribution; man-db renders the man pages.
    test) echo libgtest-dev libgmock-dev python3 lintian systemd udev man-db autopkgtest debootstrap ;;
    fuzz) echo clang-14 libfuzzer-14-dev libclang-rt-14-dev ;;
    # dpkg-buildpackage also checks for build-essential, which Build-Depends
    # may leave out.
    package) echo dpkg-dev build-essential "$(build_depends)" ;;
    windows) echo cmake ninja-build make g++-mingw-w64-i686 g++-mingw-w64-x86-64 libcli11-dev python3 ;;
    wine) echo wine wine64 ;;
    # The 32-bit loader, for the 32-bit Windows program; its recommends
    # (the i386 desktop libraries) are not needed by a console program.
    wine32) echo wine32:i386 ;;
    usb-test) echo umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi libftdi1-dev libusb-1.0-0-dev ;;
    bench) echo gnuplot-nox fuse3 libfuse3-dev pkg-config ;;
    # The QEMU guests of tests/vm; the guest's kernel is fetched by the tests.
    vm) echo qemu-system-x86 busybox-static kmod ;;
    *) echo "scripts/deps.sh: unknown group $1" >&2; exit 2 ;;
    esac
}

wanted=()
for group in "$@"; do
    for p in $(packages_for "$group"); do wanted+=("$p"); done
done

# Elsewhere than Debian and its derivatives there is nothing to install
# with; CMake then reports whatever the build lacks.
if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "scripts/deps.sh: no dpkg on this machine, so nothing is installed here." >&2
    echo "  Needed (Debian's names): ${wanted[*]}" >&2
    exit 0
fi

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# The i386 packages (32-bit wine) come without their recommends: those are
# i386 desktop libraries, some 140 packages that a console program never loads.
native=() foreign=()
for p in "${missing[@]}"; do
    if [[ "$p" == *:i386 ]]; then foreign+=("$p"); else native+=("$p"); fi
done
commands=()
[[ ${#native[@]} -gt 0 ]] && commands+=("apt-get install -y ${native[*]}")
[[ ${#foreign[@]} -gt 0 ]] && commands+=("apt-get install -y --no-install-recommends ${foreign[*]}")
# Wait for another install that holds the package lock rather than fail.
lock_wait="-o DPkg::Lock::Timeout=600"
if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run:" >&2
    [[ ${#foreign[@]} -gt 0 ]] && echo "  sudo dpkg --add-architecture i386" >&2
    echo "  sudo apt-get update" >&2
    for c in "${commands[@]}"; do echo "  sudo $c" >&2; done
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# An i386 package needs that architecture known before the update.
if [[ ${#foreign[@]} -gt 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
apt-get $lock_wait update -qq
# shellcheck disable=SC2086
[[ ${#native[@]} -eq 0 ]] || apt-get $lock_wait install -y "${native[@]}"
# shellcheck disable=SC2086
[[ ${#foreign[@]} -eq 0 ]] || apt-get $lock_wait install -y --no-install-recommends "${foreign[@]}"
