#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The long form in which the Windows server hands a client's path to the
system, for a table of paths, under wine.

Usage: windows_paths_test.py WINE PROBE.exe

Runs PROBE.exe (windows_paths_probe.cpp) in a fresh folder, whose Windows
path (Z:\\...) the relative rows start from.
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from test_case import fail, run_case  # noqa: E402

# The client's path -> the system's; CWD stands for the working directory.
CASES = [
    ("C:\\data\\a.txt", "\\\\?\\C:\\data\\a.txt"),
    ("C:/data/./sub/../a.txt", "\\\\?\\C:\\data\\a.txt"),
    ("C:\\data\\\\a.txt\\", "\\\\?\\C:\\data\\a.txt"),
    ("C:\\data\\...", "\\\\?\\C:\\data\\..."),
    ("C:\\data\\notes. \\x.", "\\\\?\\C:\\data\\notes. \\x."),
    ("C:\\data\\CON", "\\\\?\\C:\\data\\CON"),
    ("C:\\..\\..", "\\\\?\\C:\\"),
    ("C:/", "\\\\?\\C:\\"),
    ("\\\\host\\share\\x\\..\\y", "\\\\?\\UNC\\host\\share\\y"),
    ("//host/share", "\\\\?\\UNC\\host\\share\\"),
    ("\\\\host\\share\\..\\..", "\\\\?\\UNC\\host\\share\\"),
    ("\\\\host", "\\\\host"),
    ("\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"),
    ("\\\\.\\COM1", "\\\\.\\COM1"),
    ("//./COM1", "//./COM1"),
    ("rel\\x.", "\\\\?\\CWD\\rel\\x."),
    ("rel/../../../../../../../../../..", "\\\\?\\Z:\\"),  # no further than the root
    (".", "\\\\?\\CWD"),
    ("\\top", "\\\\?\\Z:\\top"),
    ("Z:rel", "\\\\?\\CWD\\rel"),
]


def long_forms(wine, probe):
    with tempfile.TemporaryDirectory(prefix="ivadi-paths-") as work:
        cwd = "Z:" + work.replace("/", "\\")
        result = subprocess.run(wine.split() + [probe] + [c for c, _ in CASES], cwd=work,
                                capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    got = result.stdout.decode("utf-8").replace("\r\n", "\n").split("\n")
    for (path, wanted), line in zip(CASES, got):
        wanted = wanted.replace("CWD", cwd)
        if line != wanted:
            fail("%r gives %r, wanted %r" % (path, line, wanted))
    if result.returncode != 0 or len(got) < len(CASES):
        fail("the probe: status %d, output %r, errors %r" %
             (result.returncode, result.stdout, result.stderr))


if __name__ == "__main__":
    sys.exit(run_case("%d paths" % len(CASES), lambda: long_forms(sys.argv[1], sys.argv[2])))
