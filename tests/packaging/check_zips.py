#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the Windows downloads that `make windows` leaves in out/windows.

Usage: check_zips.py contents --source DIR --version V
       check_zips.py wine --source DIR --version V --arch win32|win64
           --wine WINE --stub EXIT_SEQUENCE.exe

contents  each download zip and its -debug.zip list exactly their files;
          the programs are stripped, of their architecture, and name their
          .debug file, whose checksum matches and which holds the debug
          information; each program carries its version resource (product,
          version, description, licence) and its manifest; the texts have CRLF line ends and are made for this
          version and architecture; copyright.txt carries every licence;
          making the zips again gives the same bytes
wine      under wine (WINE is the command that runs the architecture's
          programs): the stripped programs run, and serve-forever.cmd starts
          a stand-in server (EXIT_SEQUENCE.exe) again some seconds after
          status 1 and 255 (-1, the server's own, as cmd sees it), waits for
          the adapter on 0 and tries again until the stand-in serves, stops
          on any other status, and starts each of its lines on a new line;
          on status 0 it says once what that can mean (the adapter, its
          driver and section 3, or the tcp port), then a short line each
          time; README-Windows.txt's cmd lines reach the folder, nested by
          Explorer's "Extract All" or not, and start the server there, and
          its ivadi-client lines list the Documents folder and fetch a file
          from the server started as it says

Exits 77 (skipped) when the downloads are missing.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from test_case import Skip, fail, run_case  # noqa: E402

TIMEOUT = 120

# Architecture -> (output folder, PE machine, objdump).
ARCHITECTURES = {
    "win32": ("i686", 0x014C, "i686-w64-mingw32-objdump"),
    "win64": ("x64", 0x8664, "x86_64-w64-mingw32-objdump"),
}
PROGRAMS = ("ivadi-serve.exe", "ivadi-client.exe")
TEXTS = ("serve-forever.cmd", "README-Windows.txt", "copyright.txt")
# What copyright.txt must name: each licence of what the programs hold.
NOTICES = ("Licence: MIT", "CLI11", "Licence: BSD-3-Clause", "GCC RUNTIME LIBRARY EXCEPTION",
           "libstdc++", "libgcc", "mingw-w64", "Licence: ZPL-2.1", "Lucent Technologies",
           "David M. Gay", "Keith Marshall")

# The CLI11 that the cross builds compile in (tools/CMakeLists.txt).
CLI11_HEADER = "/usr/include/CLI/CLI.hpp"

def folder_name(opts, arch):
    return "ivadi-serve-%s-%s" % (opts.version, arch)


def out_dir(opts):
    return os.path.join(opts.source, "out", "windows")


def zip_path(opts, arch, suffix=""):
    path = os.path.join(out_dir(opts), folder_name(opts, arch) + suffix + ".zip")
    if not os.path.isfile(path):
        raise Skip("%s is missing: run make windows" % path)
    return path


def read_zip(path):
    """[(name, date, bytes)] in the zip's order."""
    with zipfile.ZipFile(path) as archive:
        return [(e.filename, e.date_time, archive.read(e)) for e in archive.infolist()]


def pe_machine(data):
    if data[:2] != b"MZ":
        return None
    header = int.from_bytes(data[0x3C:0x40], "little")
    if data[header:header + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[header + 4:header + 6], "little")


def pe_symbol_count(data):
    header = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[header + 16:header + 20], "little")


def pe_resources(data):
    """{(type, id): bytes} of a PE file's resources (the first language of
    each), from its resource table; named entries are keyed by None."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    count, optional_size = struct.unpack_from("<H12xH", data, header + 6)
    optional = header + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    sections = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
                for i in range(count)]

    def offset(rva):
        for size, address, _, raw in sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError("RVA %#x lies in no section" % rva)

    if resource_rva == 0:
        return {}
    base = offset(resource_rva)

    def entries(at):
        named, numbered = struct.unpack_from("<12xHH", data, base + at)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield (None if name & 0x80000000 else name), target

    found = {}
    for kind, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", data, base + leaf)
            found[(kind, name)] = data[offset(rva):offset(rva) + size]
    return found


def version_block(data, at=0):
    """(key, value, children) of one block of a VS_VERSIONINFO resource; a
    text value as str, any other as bytes."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) // 4 * 4
    value_size = value_length * 2 if is_text else value_length
    value = data[value_at:value_at + value_size]
    if is_text:
        value = value.decode("utf-16-le").rstrip("\0")
    children, child = [], (value_at + value_size + 3) // 4 * 4
    while child < at + length:
        children.append(version_block(data, child))
        child = (child + struct.unpack_from("<H", data, child)[0] + 3) // 4 * 4
    return key, value, children


RT_VERSION, RT_MANIFEST = 16, 24


def version_problems(opts, program, data):
    """What is wrong with a program's version resource and manifest."""
    resources = pe_resources(data)
    if (RT_VERSION, 1) not in resources:
        return ["no version resource (resources %s)" % sorted(resources, key=str)]
    key, fixed, children = version_block(resources[(RT_VERSION, 1)])
    problems = []
    numbers = tuple(int(n) for n in opts.version.split(".")) + (0,)
    if key != "VS_VERSION_INFO" or len(fixed) != 52 or \
            struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        return ["a version resource without its fixed part"]
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if got != numbers:
            problems.append("%s version %s, not %s" % (what, got, numbers))
    strings = {}
    for block_key, _, tables in children:
        if block_key == "StringFileInfo":
            for _, _, table in tables:
                strings.update({k: v for k, v, _ in table})
    with open(os.path.join(opts.source, "LICENSE"), encoding="utf-8") as f:
        holder = re.search(r"^Copyright .*$", f.read(), re.M).group(0)
    wanted = {"ProductName": "ivadi-serve", "ProductVersion": opts.version,
              "FileVersion": opts.version, "OriginalFilename": program}
    for name, value in wanted.items():
        if strings.get(name) != value:
            problems.append("%s is %r, not %r" % (name, strings.get(name), value))
    stem = program[:-len(".exe")]
    if not strings.get("FileDescription", "").startswith(stem + ": "):
        problems.append("FileDescription %r does not describe %s" %
                        (strings.get("FileDescription"), stem))
    copyright_text = strings.get("LegalCopyright", "")
    if holder not in copyright_text or "MIT" not in copyright_text:
        problems.append("LegalCopyright %r lacks %r or the MIT licence" % (copyright_text, holder))
    manifest = resources.get((RT_MANIFEST, 1), b"")
    if b'level="asInvoker"' not in manifest:
        problems.append("no manifest that runs it asInvoker")
    return problems


def section_names(objdump, data, work):
    path = os.path.join(work, "program")
    with open(path, "wb") as f:
        f.write(data)
    listing = subprocess.run([objdump, "-h", path], capture_output=True, text=True,
                             check=True).stdout
    return set(re.findall(r"^\s*\d+\s+(\S+)", listing, re.MULTILINE))


def debuglink(objdump, data, work):
    """(file name, CRC-32) that a program's .gnu_debuglink names, or None."""
    path = os.path.join(work, "program")
    with open(path, "wb") as f:
        f.write(data)
    dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], capture_output=True,
                          text=True).stdout
    raw = b"".join(bytes.fromhex("".join(m.split()))
                   for m in re.findall(r"^ [0-9a-f]+ ((?:[0-9a-f]{1,8} ){1,4})", dump, re.M))
    if b"\0" not in raw:
        return None
    name = raw[:raw.index(b"\0")].decode()
    crc_at = (len(name) + 1 + 3) // 4 * 4
    return name, int.from_bytes(raw[crc_at:crc_at + 4], "little")


def wanted_text(opts, arch, name):
    """The text that a zip should hold under name, with "\n" line ends."""
    packaging = os.path.join(opts.source, "packaging")

    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    if name == "README-Windows.txt":
        bits = "64-bit" if arch == "win64" else "32-bit"
        return read(os.path.join(packaging, name)).replace("@VERSION@", opts.version) \
            .replace("@ARCH@", arch).replace("@BITS@", bits)
    if name == "copyright.txt":
        return read(os.path.join(packaging, "copyright-windows.txt")).replace(
            "@LICENSE@", read(os.path.join(opts.source, "LICENSE")))
    return read(os.path.join(packaging, name))


def check_texts(opts, arch, path, texts):
    for name, data in texts.items():
        if b"\n" in data.replace(b"\r\n", b""):
            fail("%s: %s has a line end other than CRLF" % (path, name))
        text = data.decode("utf-8").replace("\r\n", "\n")
        if text != wanted_text(opts, arch, name):
            fail("%s: %s is not made from packaging/ as it should be" % (path, name))
    readme = texts["README-Windows.txt"].decode("utf-8")
    if "@" in readme.replace("@echo", "") or "VERSION" in readme:
        fail("%s: README-Windows.txt holds a placeholder" % path)
    if "\\Downloads\\" + folder_name(opts, arch) not in readme:
        fail("%s: README-Windows.txt does not name the folder %s" % (path, folder_name(opts, arch)))
    other = "win32" if arch == "win64" else "win64"
    if folder_name(opts, other) in readme:
        fail("%s: README-Windows.txt names the other download's folder" % path)
    notices = texts["copyright.txt"].decode("utf-8")
    for notice in NOTICES:
        if notice not in notices:
            fail("%s: copyright.txt does not name %r" % (path, notice))
    # CLI11's notice as the headers compiled into ivadi-client.exe carry it.
    if os.path.isfile(CLI11_HEADER):
        with open(CLI11_HEADER, encoding="utf-8") as f:
            holder = f.readline()[len("// "):].strip()
        if holder not in notices.replace("\r\n", "\n"):
            fail("%s: copyright.txt does not carry CLI11's %r" % (path, holder))


def check_programs(opts, arch, path, programs, debug_files, work):
    folder, machine, objdump = ARCHITECTURES[arch]
    for program, data in programs.items():
        with open(os.path.join(out_dir(opts), folder, program), "rb") as f:
            if data != f.read():
                fail("%s: %s is not out/windows/%s/%s" % (path, program, folder, program))
        if pe_machine(data) != machine:
            fail("%s: %s is not a program for %s" % (path, program, arch))
        for problem in version_problems(opts, program, data):
            fail("%s: %s: %s" % (path, program, problem))
        sections = section_names(objdump, data, work)
        if any(s.startswith(".debug") for s in sections) or pe_symbol_count(data) != 0:
            fail("%s: %s is not stripped (sections %s, %d symbols)" %
                 (path, program, sorted(sections), pe_symbol_count(data)))
        link = debuglink(objdump, data, work)
        debug = debug_files.get(program + ".debug")
        if link is None or debug is None or link != (program + ".debug", zlib.crc32(debug)):
            fail("%s: %s names %r as its debug file; the debug zip holds %s" %
                 (path, program, link,
                  None if debug is None else (program + ".debug", zlib.crc32(debug))))
        if debug is not None and not {".debug_info", ".debug_line"} <= section_names(
                objdump, debug, work):
            fail("%s.debug holds no debug information" % program)


def check_contents(opts, work):
    """Each zip's entries, as in this module's docstring."""
    for arch in sorted(ARCHITECTURES):
        top = folder_name(opts, arch) + "/"
        path, debug_path = zip_path(opts, arch), zip_path(opts, arch, "-debug")
        entries, debug_entries = read_zip(path), read_zip(debug_path)
        names = [n for n, _, _ in entries]
        debug_names = [n for n, _, _ in debug_entries]
        wanted = [top + n for n in PROGRAMS + TEXTS]
        wanted_debug = [top + p + ".debug" for p in PROGRAMS]
        if names != wanted or debug_names != wanted_debug:
            fail("%s lists %s and its -debug.zip %s; wanted %s and %s" %
                 (path, names, debug_names, wanted, wanted_debug))
            continue
        if len({d for _, d, _ in entries + debug_entries}) != 1:
            fail("%s: entries differ in date" % path)
        content = {n[len(top):]: data for n, _, data in entries}
        debug_files = {n[len(top):]: data for n, _, data in debug_entries}
        check_texts(opts, arch, path, {n: content[n] for n in TEXTS})
        check_programs(opts, arch, path, {p: content[p] for p in PROGRAMS}, debug_files, work)

        # Made again from the same build: the same bytes.
        build = os.path.join(opts.source, "build",
                             "windows-" + ("x64" if arch == "win64" else "i686"))
        again = os.path.join(work, "again-" + arch)
        result = subprocess.run([sys.executable,
                                 os.path.join(opts.source, "packaging/windows_zip.py"),
                                 opts.version, arch, build, again],
                                capture_output=True, text=True, timeout=TIMEOUT)
        if result.returncode != 0:
            fail("windows_zip.py %s failed: %s" % (arch, result.stderr))
            continue
        for made, suffix in ((path, ""), (debug_path, "-debug")):
            with open(made, "rb") as a, \
                    open(os.path.join(again, folder_name(opts, arch) + suffix + ".zip"), "rb") as b:
                if a.read() != b.read():
                    fail("%s is not made again byte for byte" % made)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_wine(opts, args, env=None):
    return subprocess.run(opts.wine.split() + args, capture_output=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))


# Statuses the stand-in server ends with, one per start -> (starts, status
# of serve-forever.cmd). 0 is no adapter: serve-forever.cmd waits for it and
# tries again, until the stand-in serves a session (255) and then ends with
# a status that stops the loop.
SERVE_FOREVER_CASES = [
    ("-1,1,255,3", 4, 3),
    ("0,0,255,2", 4, 2),
    ("3", 1, 3),
    ("0,255,0,0,4", 5, 4),
]
# What serve-forever.cmd says once, at the first status 0, of what it can
# mean: with the adapter, and with IVADI_LINK=tcp:HOST:PORT. Each names the
# server's line that tells the cause apart.
NO_ADAPTER_EXPLAINED = ("serve-forever: ivadi-serve found no adapter that it could use.",
                        "the adapter is not plugged in",
                        '("Could not load the adapter driver library ftd2xx.dll (error 126)")',
                        "README-Windows.txt, section 3",
                        '("Error: Couldn\'t connect to VUV Ivadi")')
NO_TCP_PEER_EXPLAINED = ("serve-forever: ivadi-serve reached nothing at the tcp port that "
                         'IVADI_LINK names ("cannot connect" above)',)
# The least wait, in milliseconds, between a start that ended with a status
# and the next: 3 s for the adapter, 2 s after a session (less a margin for
# the clock).
LEAST_WAIT_MS = {"0": 2500, "1": 1500, "-1": 1500, "255": 1500}


def serve_forever_problems(statuses, starts, status, log, result, tcp=False):
    """What is wrong with one run of serve-forever.cmd over the stand-in
    (with IVADI_LINK set to a tcp link when tcp)."""
    times = []
    if os.path.exists(log):
        with open(log) as f:
            times = [int(line.split()[1]) for line in f]
    out = result.stdout.decode(errors="replace").replace("\r\n", "\n")
    problems = []
    if (len(times), result.returncode) != (starts, status):
        problems.append("%d starts, status %d; wanted %d and %d" %
                        (len(times), result.returncode, starts, status))
    ended = statuses.split(",")[:len(times)]
    waiting = "serve-forever: waiting for the " + ("tcp port" if tcp else "adapter")
    waits = out.count(waiting)
    if waits != ended.count("0"):
        problems.append("%d times %r, after %d times status 0" %
                        (waits, waiting, ended.count("0")))
    # Said once, at the first status 0, and only there; the other kind not.
    said, other = ((NO_TCP_PEER_EXPLAINED, NO_ADAPTER_EXPLAINED) if tcp else
                   (NO_ADAPTER_EXPLAINED, NO_TCP_PEER_EXPLAINED))
    for text in said:
        if out.count(text) != min(1, ended.count("0")):
            problems.append("%r said %d times, after %d times status 0" %
                            (text, out.count(text), ended.count("0")))
    if any(text in out for text in other):
        problems.append("it explains the %s link's status 0" % ("adapter's" if tcp else "tcp"))
    # The stand-in's last line has no line end: each line of the script's
    # own starts on a line of its own.
    if re.search(r"[^\n]serve-forever:", out):
        problems.append("a line of serve-forever.cmd glued onto the server's")
    for before, (start, next_start) in zip(ended, zip(times, times[1:])):
        if next_start - start < LEAST_WAIT_MS[before]:
            problems.append("started again %d ms after status %s" % (next_start - start, before))
    return problems


def check_readme_commands(opts, work, path):
    """README-Windows.txt's cmd lines as a reader types them: the one that
    goes to the folder, from the zip extracted into Downloads either as
    Explorer's "Extract All" does (one folder more) or not, then the one
    that starts the server."""
    with zipfile.ZipFile(path) as archive:
        top = folder_name(opts, opts.arch)
        readme = archive.read(top + "/README-Windows.txt").decode("utf-8")
        commands = [c.strip() for c in re.findall(r"^  cmd: +(.*?)\r?$", readme, re.M)]
        go = [c for c in commands if c.startswith("cd /d ")]
        if not go or "ivadi-serve.exe" not in commands:
            fail("README-Windows.txt gives no cmd lines to go to the folder and start the server")
            return
        for layout, into in (("nested", top), ("flat", "")):
            home = os.path.join(work, "home-" + layout)
            archive.extractall(os.path.join(home, "Downloads", into))
            script = os.path.join(work, "readme-%s.cmd" % layout)
            with open(script, "w", newline="\r\n") as f:
                f.write("@echo off\n%s\nivadi-serve.exe\n" %
                        go[0].replace("%USERPROFILE%", windows_path(home)))
            result = run_wine(opts, ["cmd", "/c", windows_path(script)],
                              {"IVADI_LINK": "tcp:127.0.0.1:1"})
            out = result.stdout.decode(errors="replace")
            if "ivadi-serve %s\r\n" % opts.version not in out or \
                    "Couldn't get FTDI device name" not in out:
                fail("README-Windows.txt's cmd lines, the zip extracted %s: %r, %r" %
                     (layout, out, result.stderr.decode(errors="replace")))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def until_listening(client, port, deadline=60):
    """Waits until something listens on the port (the client, once it is
    ready: /proc/net/tcp shows wine's sockets as the host's), or the client
    has ended."""
    wanted = ":%04X " % port
    end = time.monotonic() + deadline
    while time.monotonic() < end and client.poll() is None:
        with open("/proc/net/tcp") as f:
            # local address, remote address, state: 0A is LISTEN.
            if any(wanted in l.split(None, 2)[1] + " " and l.split()[3] == "0A"
                   for l in f.readlines()[1:]):
                return
        time.sleep(0.1)


def check_readme_client(opts, work, folder, readme):
    """README-Windows.txt's ivadi-client cmd lines of section 8, each typed
    in a terminal in the download's folder, with the server started in
    another as the section says (set IVADI_LINK=tcp:..., then
    ivadi-serve.exe): the listing shows the Documents folder's file, and the
    fetched file is the system's. The port is one free here rather than
    7000, so that two runs side by side do not meet; %USERPROFILE% is a
    home of the test's own, set in the client's terminal."""
    commands = [c.strip() for c in re.findall(r"^  cmd: +(.*?)\r?$", readme, re.M)]
    links = [c for c in commands if c.startswith("set IVADI_LINK=tcp:")]
    clients = {c.split()[3]: c for c in commands if c.startswith("ivadi-client.exe --link tcp:")}
    if not links or sorted(clients) != ["get", "ls"]:
        fail("README-Windows.txt gives no cmd lines for the server over tcp and the client's "
             "ls and get: %s" % commands)
        return
    link = links[0].split("=", 1)[1]
    home = os.path.join(work, "client-home")
    os.makedirs(os.path.join(home, "Documents"))
    with open(os.path.join(home, "Documents", "notes.txt"), "w") as f:
        f.write("notes\n")
    for command, line in sorted(clients.items()):
        port = free_port()
        port_link = "tcp:127.0.0.1:%d" % port
        script = os.path.join(work, "client-%s.cmd" % command)
        with open(script, "w", newline="\r\n") as f:
            f.write('@echo off\ncd /d %s\nset "USERPROFILE=%s"\n%s\n' %
                    (windows_path(folder), windows_path(home), line.replace(link, port_link)))
        server_script = os.path.join(work, "server-%s.cmd" % command)
        with open(server_script, "w", newline="\r\n") as f:
            f.write("@echo off\ncd /d %s\n%s\nivadi-serve.exe\n" %
                    (windows_path(folder), links[0].replace(link, port_link)))
        client = subprocess.Popen(opts.wine.split() + ["cmd", "/c", windows_path(script)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            until_listening(client, port)
            server = run_wine(opts, ["cmd", "/c", windows_path(server_script)])
            out, errors = client.communicate(timeout=TIMEOUT)
        finally:
            if client.poll() is None:
                client.kill()
                client.communicate()
        out = out.decode(errors="replace")
        errors = errors.decode(errors="replace")
        problem = None
        if client.returncode != 0:
            problem = "status %d" % client.returncode
        elif command == "ls" and not re.search(r"^FILE 6 .*notes\.txt", out, re.M):
            problem = "no notes.txt of 6 bytes listed"
        elif command == "get":
            fetched = os.path.join(folder, "win.ini")
            system = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c/windows/win.ini")
            if not os.path.isfile(fetched) or os.path.getsize(fetched) == 0:
                problem = "no win.ini fetched into the folder"
            elif os.path.isfile(system) and open(system, "rb").read() != open(fetched, "rb").read():
                problem = "the fetched win.ini is not the system's"
        if problem:
            fail("README-Windows.txt's %r: %s:\n%s%s\nserver: %r, %r" %
                 (line, problem, out, errors, server.stdout.decode(errors="replace"),
                  server.stderr.decode(errors="replace")))


def check_wine(opts, work):
    """As in this module's docstring."""
    path = zip_path(opts, opts.arch)
    check_readme_commands(opts, work, path)
    with zipfile.ZipFile(path) as archive:
        archive.extractall(work)
    folder = os.path.join(work, folder_name(opts, opts.arch))

    server = run_wine(opts, [os.path.join(folder, "ivadi-serve.exe")],
                      {"IVADI_LINK": "tcp:127.0.0.1:1"})
    out = server.stdout.decode(errors="replace")
    if server.returncode != 0 or not out.startswith("ivadi-serve %s\r\n" % opts.version) or \
            "Couldn't get FTDI device name" not in out:
        fail("the stripped ivadi-serve.exe: status %d, output %r, errors %r" %
             (server.returncode, out, server.stderr))
    client = run_wine(opts, [os.path.join(folder, "ivadi-client.exe"), "--help"])
    if client.returncode != 0 or b"Usage" not in client.stdout:
        fail("the stripped ivadi-client.exe --help: status %d, output %r, errors %r" %
             (client.returncode, client.stdout, client.stderr))

    with open(os.path.join(folder, "README-Windows.txt"), encoding="utf-8", newline="") as f:
        check_readme_client(opts, work, folder, f.read())

    # serve-forever.cmd as shipped, beside a stand-in ivadi-serve.exe.
    shutil.copy(opts.stub, os.path.join(folder, "ivadi-serve.exe"))
    cases = [(c, False) for c in SERVE_FOREVER_CASES] + [(("0,0,2", 3, 2), True)]
    for (statuses, starts, status), tcp in cases:
        log = os.path.join(work, "starts-%s-%s" % (statuses, tcp))
        env = {"IVADI_EXIT_LOG": windows_path(log), "IVADI_EXIT_STATUSES": statuses}
        if tcp:
            env["IVADI_LINK"] = "tcp:127.0.0.1:7000"
        result = run_wine(opts, ["cmd", "/c", windows_path(os.path.join(folder,
                                                                        "serve-forever.cmd"))],
                          env)
        for problem in serve_forever_problems(statuses, starts, status, log, result, tcp):
            fail("serve-forever.cmd over statuses %s%s: %s\n%s%s" %
                 (statuses, " with a tcp link" if tcp else "", problem,
                  result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")))


CHECKS = {"contents": check_contents, "wine": check_wine}


def check(opts):
    with tempfile.TemporaryDirectory(prefix="ivadi-zips-") as work:
        CHECKS[opts.mode](opts, work)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("mode", choices=sorted(CHECKS))
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--arch", choices=sorted(ARCHITECTURES))
    parser.add_argument("--wine")
    parser.add_argument("--stub")
    opts = parser.parse_args()
    return run_case(opts.mode, lambda: check(opts))


if __name__ == "__main__":
    sys.exit(main())
