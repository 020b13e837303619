#!/usr/bin/env python3
"""Checks what installing ivadi-serve gives: the .deb that CPack makes from a
build tree, or a `cmake --install` into a DESTDIR tree.

Usage: check_package.py deb|install --build DIR --source DIR --version V
           --udev-rules-dir DIR [--cmake CMAKE] [--cpack CPACK]

The deb check exits 77 (skipped) with the reason when the machine lacks dpkg-deb.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
STEP_TIMEOUT = 240  # seconds; packaging a built tree takes a few

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=STEP_TIMEOUT, **kwargs)


def run_ok(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        sys.exit("command failed (%d): %s\n%s%s" %
                 (result.returncode, " ".join(args), result.stdout, result.stderr))
    return result


def expected_files(prefix, rules_dir):
    """Installed path (relative to the tree's root) -> (mode, source or None)."""
    rules = rules_dir.lstrip("/") if rules_dir.startswith("/") else prefix + "/" + rules_dir
    return {
        prefix + "/bin/ivadi-serve": ("-rwxr-xr-x", None),
        prefix + "/bin/ivadi-client": ("-rwxr-xr-x", None),
        prefix + "/share/man/man1/ivadi-serve.1.gz": ("-rw-r--r--", "man/ivadi-serve.1"),
        prefix + "/share/man/man1/ivadi-client.1.gz": ("-rw-r--r--", "man/ivadi-client.1"),
        rules + "/60-ivadi-serve.rules": ("-rw-r--r--", "packaging/60-ivadi-serve.rules"),
    }


def check_contents(root, files, source_dir):
    """Each file is there with the source's bytes (man pages gzipped)."""
    for path, (_, source) in sorted(files.items()):
        installed = os.path.join(root, path)
        if not os.path.isfile(installed):
            fail("missing " + path)
            continue
        if source is None:
            continue
        with open(os.path.join(source_dir, source), "rb") as f:
            wanted = f.read()
        opener = gzip.open if path.endswith(".gz") else open
        try:
            with opener(installed, "rb") as f:
                got = f.read()
        except OSError as error:
            fail("%s unreadable: %s" % (path, error))
            continue
        if got != wanted:
            fail("%s does not hold %s" % (path, source))


def check_programs_run(root, prefix, version):
    """The installed programs start: the server with no usable link gives
    the banner and the no-adapter line, status 0; the client shows its help."""
    server = os.path.join(root, prefix, "bin/ivadi-serve")
    client = os.path.join(root, prefix, "bin/ivadi-client")
    if os.access(server, os.X_OK):
        env = dict(os.environ, IVADI_LINK="none-such")
        result = run([server], env=env, stdin=subprocess.DEVNULL)
        wanted = "ivadi-serve %s\nCouldn't get FTDI device name" % version
        if result.returncode != 0 or result.stdout != wanted:
            fail("installed ivadi-serve: status %d, output %r, wanted status 0, output %r" %
                 (result.returncode, result.stdout, wanted))
    if os.access(client, os.X_OK):
        result = run([client, "--help"], stdin=subprocess.DEVNULL)
        if result.returncode != 0 or "--link" not in result.stdout:
            fail("installed ivadi-client --help: status %d, output %r" %
                 (result.returncode, result.stdout))


def listed_modes(deb):
    """Path -> (mode, owner) from `dpkg-deb -c`."""
    modes = {}
    for line in run_ok(["dpkg-deb", "-c", deb]).stdout.splitlines():
        fields = line.split(None, 5)
        if len(fields) == 6:
            modes[fields[5].removeprefix("./").split(" -> ")[0]] = (fields[0], fields[1])
    return modes


def needed_libraries(binary):
    result = run(["readelf", "-d", binary])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", result.stdout)


# Libraries the programs may link and the Debian package that must be a
# dependency of the .deb when they do.
DEPENDENCY_OF = {
    "libftdi1.so.2": "libftdi1-2",
    "libusb-1.0.so.0": "libusb-1.0-0",
}


def check_listing(deb, files):
    """Every file listed, root-owned with its mode; nothing outside /usr."""
    modes = listed_modes(deb)
    for path, (mode, _) in sorted(files.items()):
        if path not in modes:
            fail("the .deb does not list " + path)
        elif modes[path] != (mode, "root/root"):
            fail("%s is %s %s in the .deb, wanted %s root/root" % ((path,) + modes[path] + (mode,)))
    stray = [p for p in modes if not p.startswith("usr/") and p not in ("", "./")]
    if stray:
        fail("the .deb installs outside /usr: %s" % stray)


def control_field(deb, name):
    return run_ok(["dpkg-deb", "-f", deb, name]).stdout.strip()


def check_control(deb, version):
    if control_field(deb, "Package") != "ivadi-serve":
        fail("package name %r" % control_field(deb, "Package"))
    if control_field(deb, "Version") != version:
        fail("package version %r, wanted %r" % (control_field(deb, "Version"), version))
    if not control_field(deb, "Maintainer") or not control_field(deb, "Description"):
        fail("no Maintainer or Description field")


def check_depends(deb, root):
    """Each library of DEPENDENCY_OF that a program links is a dependency."""
    depends = control_field(deb, "Depends")
    for program in ("ivadi-serve", "ivadi-client"):
        binary = os.path.join(root, "usr/bin", program)
        if not os.path.isfile(binary):
            continue
        for library in needed_libraries(binary):
            package = DEPENDENCY_OF.get(library)
            if package and not re.search(r"(^|[ ,])%s([ ,(]|$)" % re.escape(package), depends):
                fail("%s links %s but Depends (%s) lacks %s" % (program, library, depends, package))


def check_deb(opts, work):
    if shutil.which("dpkg-deb") is None:
        print("SKIP: dpkg-deb is not installed (Debian's dpkg package); cannot list a .deb")
        sys.exit(SKIP)
    out = os.path.join(work, "out")
    run_ok([opts.cpack, "--config", os.path.join(opts.build, "CPackConfig.cmake"), "-G", "DEB",
            "-B", out])
    debs = [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb")]
    if len(debs) != 1:
        sys.exit("cpack made %d .deb files, wanted 1" % len(debs))
    deb = debs[0]
    # A package puts the rule where udev reads distribution rules.
    files = expected_files("usr", "lib/udev/rules.d")
    check_listing(deb, files)
    check_control(deb, opts.version)
    root = os.path.join(work, "root")
    run_ok(["dpkg-deb", "-x", deb, root])
    check_contents(root, files, opts.source)
    check_programs_run(root, "usr", opts.version)
    check_depends(deb, root)


def check_install(opts, work):
    root = os.path.join(work, "destdir")
    run_ok([opts.cmake, "--install", opts.build, "--prefix", "/usr/local"],
           env=dict(os.environ, DESTDIR=root))
    files = expected_files("usr/local", opts.udev_rules_dir)
    check_contents(root, files, opts.source)
    for path, (mode, _) in sorted(files.items()):
        installed = os.path.join(root, path)
        if os.path.isfile(installed):
            executable = os.stat(installed).st_mode & 0o111 != 0
            if executable != (mode[3] == "x"):
                fail("%s is %sexecutable" % (path, "" if executable else "not "))
    check_programs_run(root, "usr/local", opts.version)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("mode", choices=("deb", "install"))
    for name in ("--build", "--source", "--version", "--udev-rules-dir"):
        parser.add_argument(name, required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="ivadi-packaging-") as work:
        (check_deb if opts.mode == "deb" else check_install)(opts, work)
    if failures:
        return 1
    print("ok: the %s tree holds the programs, their man pages and the udev rule" % opts.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
