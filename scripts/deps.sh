#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, or prints the exact
# command when it cannot (not root); without dpkg it only names them.
# Usage: scripts/deps.sh GROUP...
set -euo pipefail

packages_for() {
    case "$1" in
    build) echo cmake ninja-build g++ make pkg-config libcli11-dev libftdi1-dev libusb-1.0-0-dev ;;
    test) echo libgtest-dev libgmock-dev python3 lintian systemd udev ;;
    fuzz) echo clang-14 libfuzzer-14-dev libclang-rt-14-dev ;;
    package) echo dpkg-dev file ;;
    windows) echo cmake ninja-build make g++-mingw-w64-i686 g++-mingw-w64-x86-64 libcli11-dev python3 ;;
    wine) echo wine wine64 ;;
    usb-test) echo umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi libftdi1-dev libusb-1.0-0-dev ;;
    bench) echo gnuplot-nox ;;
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

command="apt-get install -y ${missing[*]}"
# Wait for another install that holds the package lock rather than fail.
lock_wait="-o DPkg::Lock::Timeout=600"
if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run:" >&2
    echo "  sudo apt-get update && sudo $command" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get $lock_wait update -qq
# shellcheck disable=SC2086
apt-get $lock_wait install -y ${missing[*]}
