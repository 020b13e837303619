#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes a Windows download: a zip of both programs, README-Windows.txt and
the copyright file, both with CRLF line ends, in one folder named as the zip.

Usage: windows_zip.py OUT.zip PROGRAM_DIR

The zip is reproducible: entries in a fixed order, each with the release's
date from debian/changelog, fixed modes and fixed compression.
"""
import email.utils
import os
import re
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ("ivadi-serve.exe", "ivadi-client.exe")


def release_date():
    """The date of the changelog's latest entry, as the zip's time fields."""
    with open(os.path.join(HERE, os.pardir, "debian", "changelog"), encoding="utf-8") as f:
        match = re.search(r"^ -- .*?  (.+)$", f.read(), re.MULTILINE)
    if match is None:
        sys.exit("windows_zip.py: debian/changelog has no trailer line with a date")
    when = email.utils.parsedate_to_datetime(match.group(1))
    return (when.year, when.month, when.day, when.hour, when.minute, when.second)


def text_with_crlf(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read().replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def add(archive, name, data, mode, date):
    entry = zipfile.ZipInfo(name, date_time=date)
    entry.create_system = 3  # modes below are Unix modes
    entry.external_attr = (0o100000 | mode) << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(entry, data, compresslevel=9)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, program_dir = sys.argv[1:]
    folder = os.path.splitext(os.path.basename(out))[0] + "/"
    date = release_date()
    entries = []
    for program in PROGRAMS:
        with open(os.path.join(program_dir, program), "rb") as f:
            entries.append((program, f.read(), 0o755))
    entries.append(("README-Windows.txt", text_with_crlf("README-Windows.txt"), 0o644))
    entries.append(("copyright.txt", text_with_crlf("copyright"), 0o644))
    partial = out + ".part"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data, mode in entries:
            add(archive, folder + name, data, mode, date)
    os.replace(partial, out)
    print("Wrote " + out)


if __name__ == "__main__":
    main()
