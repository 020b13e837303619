#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Windows downloads of one architecture from its build.

Usage: windows_zip.py VERSION win32|win64 BUILD_DIR OUT_DIR

From BUILD_DIR's ivadi-serve.exe and ivadi-client.exe it writes, in
OUT_DIR/i686 or OUT_DIR/x64, each program stripped and its debug information
as PROGRAM.debug (the stripped program names it in its .gnu_debuglink), then
  OUT_DIR/ivadi-serve-VERSION-ARCH.zip        the programs, serve-forever.cmd,
                                              README-Windows.txt, copyright.txt
  OUT_DIR/ivadi-serve-VERSION-ARCH-debug.zip  the two .debug files
each in one folder ivadi-serve-VERSION-ARCH, so that the debug zip unpacked
over the other puts each .debug file beside its program. The texts have CRLF
line ends; README-Windows.txt is made from its template for this version
and architecture, copyright.txt from packaging/copyright-windows.txt and
LICENSE.

The zips are reproducible: entries in a fixed order, each with the release's
date from debian/changelog, fixed modes and fixed compression.
"""
import email.utils
import os
import re
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
# Each program: where the build puts it.
PROGRAMS = (("ivadi-serve.exe", "src"), ("ivadi-client.exe", "tools"))
# Architecture -> (output folder, mingw-w64 triplet, words for the README).
ARCHITECTURES = {
    "win32": ("i686", "i686-w64-mingw32", "32-bit"),
    "win64": ("x64", "x86_64-w64-mingw32", "64-bit"),
}


def release_date():
    """The date of the changelog's latest entry, as the zip's time fields."""
    with open(os.path.join(SOURCE, "debian", "changelog"), encoding="utf-8") as f:
        match = re.search(r"^ -- .*?  (.+)$", f.read(), re.MULTILINE)
    if match is None:
        sys.exit("windows_zip.py: debian/changelog has no trailer line with a date")
    when = email.utils.parsedate_to_datetime(match.group(1))
    return (when.year, when.month, when.day, when.hour, when.minute, when.second)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read().replace("\r\n", "\n")


def crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def texts(version, arch):
    """Name in the zip -> its text, with "\n" line ends."""
    bits = ARCHITECTURES[arch][2]
    readme = read_text(os.path.join(HERE, "README-Windows.txt"))
    readme = readme.replace("@VERSION@", version).replace("@ARCH@", arch).replace("@BITS@", bits)
    copyright_text = read_text(os.path.join(HERE, "copyright-windows.txt"))
    copyright_text = copyright_text.replace("@LICENSE@", read_text(os.path.join(SOURCE, "LICENSE")))
    return [
        ("serve-forever.cmd", read_text(os.path.join(HERE, "serve-forever.cmd"))),
        ("README-Windows.txt", readme),
        ("copyright.txt", copyright_text),
    ]


def run(args):
    # objcopy writes the time given here into the PE header, in place of
    # now: zero, as the linker does (--no-insert-timestamp).
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    result = subprocess.run(args, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit("windows_zip.py: %s failed (%d): %s" %
                 (" ".join(args), result.returncode, result.stderr.strip()))


def split_debug(triplet, built, shipped):
    """shipped: built without symbols or debug sections, naming
    shipped.debug, which holds them."""
    objcopy = triplet + "-objcopy"
    run([objcopy, "--only-keep-debug", built, shipped + ".debug"])
    run([objcopy, "--strip-all", "--add-gnu-debuglink=" + shipped + ".debug", built, shipped])


def add(archive, name, data, mode, date):
    entry = zipfile.ZipInfo(name, date_time=date)
    entry.create_system = 3  # modes below are Unix modes
    entry.external_attr = (0o100000 | mode) << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(entry, data, compresslevel=9)


def write_zip(out, entries, date):
    partial = out + ".part"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data, mode in entries:
            add(archive, name, data, mode, date)
    os.replace(partial, out)
    print("Wrote " + out)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    if len(sys.argv) != 5 or sys.argv[2] not in ARCHITECTURES:
        sys.exit(__doc__)
    version, arch, build, out = sys.argv[1:]
    folder, triplet, _ = ARCHITECTURES[arch]
    programs = os.path.join(out, folder)
    os.makedirs(programs, exist_ok=True)
    for program, subdir in PROGRAMS:
        split_debug(triplet, os.path.join(build, subdir, program), os.path.join(programs, program))

    top = "ivadi-serve-%s-%s" % (version, arch)
    date = release_date()
    shipped = [(top + "/" + p, read_bytes(os.path.join(programs, p)), 0o755) for p, _ in PROGRAMS]
    shipped += [(top + "/" + name, crlf(text), 0o644) for name, text in texts(version, arch)]
    write_zip(os.path.join(out, top + ".zip"), shipped, date)
    debug = [(top + "/" + p + ".debug", read_bytes(os.path.join(programs, p + ".debug")), 0o644)
             for p, _ in PROGRAMS]
    write_zip(os.path.join(out, top + "-debug.zip"), debug, date)


if __name__ == "__main__":
    main()
