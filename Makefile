# SPDX-License-Identifier: MIT
# The README's commands. Each target first installs the Debian packages it
# needs (scripts/deps.sh), or, when not run as root, prints the commands that
# install them and stops.
.PHONY: all build test demo bench clean install uninstall package windows test-sanitize test-clang fuzz

all: build

# The programs and the tests, a debug build in build/default.
build:
	scripts/deps.sh build test
	cmake --preset default
	cmake --build --preset default

# The demo of the README: three sessions of ivadi-serve over a UNIX socket
# against ivadi-client (scripts/demo.sh).
demo: build
	scripts/demo.sh build/default

# Every test: the Windows programs first (make windows), then the build and
# the whole suite, the wine runs of both Windows programs included; a missing
# wine fails it (IVADI_REQUIRE_WINE). Every package the run needs is named at
# once, so that a first run as a user prints one list of commands.
test:
	scripts/deps.sh build test package windows wine wine32 usb-test vm
	$(MAKE) --no-print-directory windows
	cmake --preset default
	cmake --build --preset default
	IVADI_REQUIRE_WINE=1 ctest --preset default

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (less the wine runs: the cross-built Windows program is not instrumented).
test-sanitize:
	scripts/deps.sh build test package usb-test
	cmake --preset sanitize
	cmake --build --preset sanitize
	ctest --preset sanitize

# Everything built with clang 14 and the suite run on it (less the wine runs,
# which test the mingw-built Windows programs that make test runs).
test-clang:
	scripts/deps.sh build test package usb-test fuzz
	cmake --preset clang
	cmake --build --preset clang
	ctest --preset clang

# The libFuzzer target (clang) for FUZZ_SECONDS; fails on any finding.
FUZZ_SECONDS ?= 120
fuzz:
	scripts/deps.sh build fuzz
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build/fuzz
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# Installing: a release build without tests in build/dist. The udev rule goes
# under the prefix, PREFIX/lib/udev/rules.d, which udev reads for /usr and
# /usr/local alike. An install onto this machine (no DESTDIR) also creates
# the system unit's user and group, ivadi-serve (systemd-sysusers).
PREFIX ?= /usr/local
UDEV_RULES_DIR ?= lib/udev/rules.d
DIST_CONFIGURE = cmake --preset release -B build/dist -DIVADI_BUILD_TESTS=OFF

install:
	scripts/deps.sh build
	$(DIST_CONFIGURE) -DIVADI_UDEV_RULES_DIR=$(UDEV_RULES_DIR)
	cmake --build build/dist
	DESTDIR="$(DESTDIR)" cmake --install build/dist --prefix $(PREFIX)
	if [ -z "$(DESTDIR)" ] && command -v systemd-sysusers >/dev/null; then systemd-sysusers $(PREFIX)/lib/sysusers.d/ivadi-serve.conf; fi

# Removes what install put, for the same PREFIX and DESTDIR. Configuring
# writes the list of installed paths anew, so no earlier build is needed.
uninstall:
	scripts/deps.sh build
	$(DIST_CONFIGURE) -DIVADI_UDEV_RULES_DIR=$(UDEV_RULES_DIR)
	DESTDIR="$(DESTDIR)" cmake -DPREFIX=$(PREFIX) -P build/dist/ivadi-uninstall.cmake

# The source package and the .deb, built through debian/ with the
# distribution's flags from a copy of the tree's files in build/debian; the
# .dsc, the source tarball, the .deb files, .buildinfo and .changes land in
# out/debian. The package group holds debian/control's Build-Depends.
package:
	scripts/deps.sh build package
	scripts/package.sh out/debian build/debian

# The Windows programs, cross-built with mingw-w64: 32-bit and 64-bit
# ivadi-serve.exe and ivadi-client.exe, stripped, in out/windows/i686 and
# out/windows/x64 with their debug information beside them (PROGRAM.debug),
# and the downloads out/windows/ivadi-serve-VERSION-win32.zip and -win64.zip
# with their -debug.zip (packaging/windows_zip.py).
VERSION = $(shell awk '/^project/ { print $$3 }' CMakeLists.txt)
windows:
	scripts/deps.sh windows
	cmake --preset windows-i686
	cmake --build --preset windows-i686
	cmake --preset windows-x64
	cmake --build --preset windows-x64
	python3 packaging/windows_zip.py $(VERSION) win32 build/windows-i686 out/windows
	python3 packaging/windows_zip.py $(VERSION) win64 build/windows-x64 out/windows

# The benchmark: ivadi-serve against a raw responder over the same kind of
# link, then over the emulated USB adapter in its bus model's virtual time,
# over the usb and the d2xx links (the fake driver library over the same
# chip), each against the bus's own limit and against the earlier release
# (BEFORE, built from git into $(BENCH_DIR)/before), the transfer scheme
# alone and charged with the server's own time, then from a slow FUSE disk
# over usb and over the socket (bench/disk_bench.py); writes bench/results.md
# and bench/throughput.png. Release builds in build/bench, its tests configured
# but only the usb rig's libraries built; its data files are kept there between
# runs, and so is the earlier release's build.
BENCH_DIR = build/bench
BEFORE = b16c571
BEFORE_DIR = $(BENCH_DIR)/before
bench:
	scripts/deps.sh build test bench usb-test
	cmake --preset release -B $(BENCH_DIR)
	cmake --build $(BENCH_DIR) --target ivadi-serve ivadi-bench ivadi-raw-responder d2xx_over_libftdi \
	    ivadi_own_time $$(test -e /dev/fuse && echo ivadi-slow-disk)
	test -f $(BEFORE_DIR)/src/CMakeLists.txt || \
	    (mkdir -p $(BEFORE_DIR)/src && git archive $(BEFORE) | tar -x -C $(BEFORE_DIR)/src)
	cd $(BEFORE_DIR)/src && cmake --preset release -B ../build -DIVADI_BUILD_TESTS=OFF
	cmake --build $(BEFORE_DIR)/build --target ivadi-serve
	$(BENCH_DIR)/bench/ivadi-bench --server $(BENCH_DIR)/src/ivadi-serve \
	    --raw $(BENCH_DIR)/bench/ivadi-raw-responder --work $(BENCH_DIR)/bench-work --out bench
	/usr/bin/python3 bench/usb_bench.py --server $(BENCH_DIR)/src/ivadi-serve \
	    --before $(BEFORE_DIR)/build/src/ivadi-serve --before-name $(BEFORE) \
	    --chip-library $(BENCH_DIR)/usb_rig/d2xx_over_libftdi \
	    --own-time $(BENCH_DIR)/usb_rig/libivadi_own_time.so \
	    --work $(BENCH_DIR)/bench-work --results bench/results.md
	/usr/bin/python3 bench/disk_bench.py --server $(BENCH_DIR)/src/ivadi-serve \
	    --raw $(BENCH_DIR)/bench/ivadi-raw-responder --slow-disk $(BENCH_DIR)/bench/ivadi-slow-disk \
	    --own-time $(BENCH_DIR)/usb_rig/libivadi_own_time.so \
	    --work $(BENCH_DIR)/bench-work --results bench/results.md
	gnuplot -e "datafile='$(BENCH_DIR)/bench-work/throughput.dat'; usbfile='$(BENCH_DIR)/bench-work/usb-throughput.dat'; outfile='bench/throughput.png'; cores='$$(nproc)'" \
	    bench/throughput.gp

# Every build folder and the Windows programs and downloads.
clean:
	rm -rf build out
