#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what installing ivadi-serve gives.

Usage: check_package.py MODE --build DIR --source DIR --version V
           --udev-rules-dir DIR [--cmake CMAKE]

MODE is one of
  deb_build    the .deb built through debian/ (scripts/package.sh) into
               BUILD/packaging/deb, which the deb modes check; the build
               runs the tests that debian/rules names
  deb          that .deb: files, modes, fields, what it runs
  lintian      Debian's checker on the .changes (the source package, both
               .deb files, the .buildinfo): no tag at all, of any level
  source       the source package holds what a clean clone does
  prerm        the .deb's prerm stops the running instances of both units
               on removal, and nothing on an upgrade or in another root
  autopkgtest  the package's own tests (debian/tests) through autopkgtest,
               in a fresh chroot of this machine's release
  deb_rebuild  a second clean build, with DEB_BUILD_OPTIONS="nocheck
               parallel=3", runs no test, builds with 3 jobs and gives the
               same bytes
  deb_install  an install into a private dpkg root and a purge that leave
               nothing behind but the system unit's user, and remove the
               links that switched the opt-in rules on
  install  `cmake --install` into a DESTDIR tree, then the uninstall script,
           which must leave the tree empty
  unit     the installed systemd units, user and system, through
           `systemd-analyze verify`, and their exposure
           (`systemd-analyze security`) against a bound
  confine  the system unit's view of the machine, built from its options in
           a mount namespace (no systemd), and the real server in it over a
           UNIX socket: the folder served and nothing else of the files
  udev     the udev rules on an emulated 0403:6001 adapter (umockdev), through
           `udevadm test`
  deps     scripts/deps.sh where it cannot install: without dpkg, not root;
           and its package group meets debian/control's Build-Depends
  man      the man pages as they stand in the tree: their header names this
           version, and man renders them without a warning

A check whose tool this machine lacks, or cannot run, exits 77 (skipped) and
says why.
"""
import argparse
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import protocol_header as protocol  # noqa: E402
from test_case import Skip, fail, run_case  # noqa: E402

STEP_TIMEOUT = 240  # seconds; packaging a built tree takes a few


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=STEP_TIMEOUT, **kwargs)


def run_ok(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        sys.exit("command failed (%d): %s\n%s%s" %
                 (result.returncode, " ".join(args), result.stdout, result.stderr))
    return result


def need_tool(name, package):
    if shutil.which(name) is None:
        raise Skip("%s is not installed (Debian's %s package; scripts/deps.sh test)" %
                   (name, package))


OPT_IN_RULE = "70-ivadi-serve-autostart.rules"
UNIT = "ivadi-serve@.service"
UNIT_DIR = "lib/systemd/user"
SYSTEM_UNIT_DIR = "lib/systemd/system"
SYSTEM_RULE = "70-ivadi-serve-system.rules"


def expected_files(prefix, rules_dir, readme="README.md"):
    """Installed path (relative to the tree's root) -> (mode, source or None).
    The unit's source is a template whose program path is the prefix's."""
    rules = rules_dir.lstrip("/") if rules_dir.startswith("/") else prefix + "/" + rules_dir
    doc = prefix + "/share/doc/ivadi-serve/"
    return {
        prefix + "/bin/ivadi-serve": ("-rwxr-xr-x", None),
        prefix + "/bin/ivadi-client": ("-rwxr-xr-x", None),
        prefix + "/share/man/man1/ivadi-serve.1.gz": ("-rw-r--r--", "man/ivadi-serve.1"),
        prefix + "/share/man/man1/ivadi-client.1.gz": ("-rw-r--r--", "man/ivadi-client.1"),
        rules + "/60-ivadi-serve.rules": ("-rw-r--r--", "packaging/60-ivadi-serve.rules"),
        prefix + "/share/ivadi-serve/" + OPT_IN_RULE: ("-rw-r--r--", "packaging/" + OPT_IN_RULE),
        prefix + "/" + UNIT_DIR + "/" + UNIT: ("-rw-r--r--", "packaging/" + UNIT + ".in"),
        prefix + "/" + SYSTEM_UNIT_DIR + "/" + UNIT: ("-rw-r--r--",
                                                      "packaging/ivadi-serve@.system.service.in"),
        prefix + "/" + SYSTEM_UNIT_DIR + "/" + UNIT + ".d/folder.conf":
            ("-rw-r--r--", "packaging/ivadi-serve-folder.conf"),
        prefix + "/share/ivadi-serve/" + SYSTEM_RULE: ("-rw-r--r--", "packaging/" + SYSTEM_RULE),
        prefix + "/lib/sysusers.d/ivadi-serve.conf":
            ("-rw-r--r--", "packaging/ivadi-serve.sysusers"),
        doc + readme: ("-rw-r--r--", "README.md"),
        doc + "copyright": ("-rw-r--r--", "debian/copyright"),
        doc + "changelog.gz": ("-rw-r--r--", "debian/changelog"),
    }


def wanted_bytes(source_dir, source, prefix, version):
    with open(os.path.join(source_dir, source), "rb") as f:
        data = f.read()
    if source.endswith(".service.in"):
        data = data.replace(b"@IVADI_BINDIR@", ("/%s/bin" % prefix).encode())
    return data


def check_contents(root, files, source_dir, prefix, version):
    """Each file is there with the source's bytes (man pages and the
    changelog gzipped)."""
    for path, (_, source) in sorted(files.items()):
        installed = os.path.join(root, path)
        if not os.path.isfile(installed):
            fail("missing " + path)
            continue
        if source is None:
            continue
        wanted = wanted_bytes(source_dir, source, prefix, version)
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
        wanted = protocol.LOG_BANNER % version + protocol.VERER_NO_DEVICE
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


def check_control(deb, version, source_dir):
    fields = {name: control_field(deb, name) for name in
              ("Package", "Version", "Maintainer", "Description", "Recommends", "Multi-Arch")}
    if fields["Package"] != "ivadi-serve":
        fail("package name %r" % fields["Package"])
    if fields["Version"] != version:
        fail("package version %r, wanted %r" % (fields["Version"], version))
    # Programs for the machine they run on, which any other architecture's
    # packages may depend on.
    if fields["Multi-Arch"] != "foreign":
        fail("Multi-Arch is %r, wanted foreign" % fields["Multi-Arch"])
    if "usbutils" not in re.split(r"[ ,]+", fields["Recommends"]):
        fail("Recommends (%r) lacks usbutils, which has lsusb" % fields["Recommends"])
    lines = fields["Description"].splitlines()
    if len(lines) < 3 or any(len(line) > 80 for line in lines):
        fail("Description wants a synopsis and a long description of lines up to 80 "
             "characters: %r" % lines)
    # The changelog's latest entry is this version, made by the maintainer.
    with open(os.path.join(source_dir, "debian/changelog"), encoding="utf-8") as f:
        changelog = f.read()
    if not changelog.startswith("ivadi-serve (%s) " % version):
        fail("debian/changelog does not start with an entry for %s" % version)
    # It names what the package installs to run a server: both units and
    # the file that makes the system unit's user.
    latest = changelog.split("\n -- ", 1)[0]
    for named in ("systemd user unit", "systemd system unit", "sysusers.d"):
        if named not in " ".join(latest.split()):
            fail("debian/changelog's latest entry does not name the %s" % named)
    trailer = re.search(r"^ -- (.*?)  ", changelog, re.MULTILINE)
    if not fields["Maintainer"] or trailer is None or trailer.group(1) != fields["Maintainer"]:
        fail("Maintainer %r is not the changelog's %r" %
             (fields["Maintainer"], trailer and trailer.group(1)))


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


CLI11_HEADER = "/usr/include/CLI/CLI.hpp"


def check_copyright(source_dir):
    """debian/copyright credits CLI11, compiled into ivadi-client, with the
    years of the headers it is built from, and has no twin to drift from."""
    with open(os.path.join(source_dir, "debian/copyright"), encoding="utf-8") as f:
        text = f.read()
    if os.path.isfile(CLI11_HEADER):
        with open(CLI11_HEADER, encoding="utf-8") as f:
            years = re.search(r"Copyright \(c\) (\d{4}(?:-\d{4})?), University of Cincinnati",
                              f.read())
        if years and "Copyright (c) %s, University of Cincinnati" % years.group(1) not in text:
            fail("debian/copyright does not credit CLI11 for %s, the years of %s" %
                 (years.group(1), CLI11_HEADER))
    if "REGENTS" in text:
        fail("debian/copyright's BSD-3-clause text is the Regents' template, not CLI11's")
    if os.path.exists(os.path.join(source_dir, "packaging/copyright")):
        fail("packaging/copyright is a second copy of debian/copyright")


MAN_PAGES = ("ivadi-serve.1", "ivadi-client.1")


def check_man_headers(source_dir, version):
    """Each page's header line has a date and this version, as it stands in
    the tree (man -l reads it there, and it is installed as it is)."""
    for page in MAN_PAGES:
        with open(os.path.join(source_dir, "man", page), encoding="utf-8") as f:
            header = next((l for l in f if not l.startswith('.\\"')), "").rstrip("\n")
        wanted = r'\.TH %s 1 \d{4}-\d{2}-\d{2} "ivadi-serve %s" "User Commands"$'
        if not re.match(wanted % (re.escape(page[:-2].upper()), re.escape(version)), header):
            fail("man/%s header %r has no date and version %s" % (page, header, version))


def check_man(opts, work):
    """The tree's pages as a reader opens them (man -l): groff warns of
    nothing, and the footer names this version, no placeholder."""
    need_tool("man", "man-db")
    check_man_headers(opts.source, opts.version)
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    for page in MAN_PAGES:
        path = os.path.join(opts.source, "man", page)
        result = run(["man", "--warnings", "-E", "UTF-8", "-l", path], env=env)
        text = re.sub(r".\x08", "", result.stdout)
        footer = text.rstrip("\n").splitlines()[-1] if text.strip() else ""
        if result.returncode != 0 or result.stderr:
            fail("man -l man/%s (status %d) warns:\n%s" % (page, result.returncode, result.stderr))
        if "@" in footer or not re.search(r"\bivadi-serve %s\b" % re.escape(opts.version), footer):
            fail("man -l man/%s: the footer %r does not name ivadi-serve %s" %
                 (page, footer, opts.version))


PACKAGE_TOOLS = (("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper"), ("dpkg-deb", "dpkg"))


def build_debs(opts, out, work, build_options=""):
    """scripts/package.sh into out, with DEB_BUILD_OPTIONS: name -> path of
    each .deb it made, and the build's output."""
    for tool, package in PACKAGE_TOOLS:
        need_tool(tool, package)
    env = dict(os.environ, DEB_BUILD_OPTIONS=build_options)
    result = subprocess.run([os.path.join(opts.source, "scripts/package.sh"), out, work],
                            capture_output=True, text=True, timeout=900, env=env)
    if result.returncode != 0:
        sys.exit("scripts/package.sh failed (%d):\n%s%s" %
                 (result.returncode, result.stdout[-3000:], result.stderr[-3000:]))
    debs = {n: os.path.join(out, n) for n in sorted(os.listdir(out)) if n.endswith(".deb")}
    return debs, result.stdout + result.stderr


# What ctest prints at the end of a run, and the suites that debian/rules
# has it run: the unit tests and the end-to-end tests over a UNIX socket.
CTEST_SUMMARY = re.compile(r"100% tests passed, 0 tests failed out of (\d+)")
BUILD_TEST_SUITES = ("unit.WireHelpers", "device_link.DeviceLink", "usb.UsbTransport",
                     "e2e.Startup", "e2e.Log", "e2e.CommandLoop", "e2e.Listing", "e2e.Serving",
                     "e2e.Client")
BUILD_TEST_ELSEWHERE = ("e2e.Links.", "usb.UsbLink.", "wine.", "packaging.")


def check_build_jobs(log, jobs):
    """The build's ninja ran the jobs asked for."""
    ran = sorted(set(re.findall(r"\bninja -j(\d+)", log)))
    if ran != [str(jobs)]:
        fail("the package build ran ninja with -j%s, wanted -j%d" % (ran, jobs))


def check_build_tests(log, wanted):
    """The build ran the tests that debian/rules names (wanted), or none."""
    ran = set(re.findall(r"Test +#\d+: (\S+) \.", log))
    summary = CTEST_SUMMARY.search(log)
    if not wanted:
        if ran or summary:
            fail("a nocheck build ran tests: %s" % sorted(ran)[:10])
        return
    if summary is None:
        fail("the package build ran no tests, or not all passed:\n%s" % log[-3000:])
        return
    missing = [s for s in BUILD_TEST_SUITES if not any(t.startswith(s + ".") for t in ran)]
    beyond = sorted(t for t in ran if t.startswith(BUILD_TEST_ELSEWHERE))
    if missing or beyond:
        fail("the package build ran %d tests: none of %s; beyond what it can: %s" %
             (len(ran), missing, beyond))
    else:
        print("the package build ran %s tests" % summary.group(1))


def built_dir(opts):
    return os.path.join(opts.build, "packaging", "deb")


def built_debs(opts):
    """The .deb files that deb_build left: the package and its debug symbols."""
    out = os.path.join(built_dir(opts), "out")
    debs = sorted(os.listdir(out)) if os.path.isdir(out) else []
    wanted = ["ivadi-serve-dbgsym_%s_" % opts.version, "ivadi-serve_%s_" % opts.version]
    names = [n for n in debs if n.endswith(".deb")]
    if len(names) != 2 or not all(n.startswith(w) for n, w in zip(names, wanted)):
        sys.exit("%s holds %s, wanted the .deb and its -dbgsym (run packaging.deb_build)" %
                 (out, debs))
    return os.path.join(out, names[1]), os.path.join(out, names[0])


def source_status(opts):
    """git's view of the source tree, ignored files included (None outside git)."""
    if shutil.which("git") is None or not os.path.exists(os.path.join(opts.source, ".git")):
        return None
    return run(["git", "-C", opts.source, "status", "--porcelain", "--ignored",
                "--untracked-files=all", "--", ".", ":!build", ":!out"]).stdout


def check_deb_build(opts, work):
    before = source_status(opts)
    shutil.rmtree(built_dir(opts), ignore_errors=True)
    _, log = build_debs(opts, os.path.join(built_dir(opts), "out"),
                        os.path.join(built_dir(opts), "work"))
    built_debs(opts)
    check_build_tests(log, True)
    check_build_jobs(log, 4)  # scripts/package.sh's own when parallel= names none
    # Nothing of the Debian build lands in the source tree.
    after = source_status(opts)
    if before != after:
        fail("the Debian build changed the source tree: before\n%safter\n%s" % (before, after))


def deb_files():
    """What the .deb installs: the rule where udev reads distribution rules,
    the README and README.Debian compressed, as the policy asks of documents
    this long."""
    files = expected_files("usr", "lib/udev/rules.d", readme="README.md.gz")
    files["usr/share/doc/ivadi-serve/README.Debian.gz"] = ("-rw-r--r--", "debian/README.Debian")
    return files


def check_deb(opts, work):
    deb, _ = built_debs(opts)
    files = deb_files()
    check_listing(deb, files)
    check_control(deb, opts.version, opts.source)
    check_copyright(opts.source)
    check_man_headers(opts.source, opts.version)
    root = os.path.join(work, "root")
    run_ok(["dpkg-deb", "-x", deb, root])
    check_contents(root, files, opts.source, "usr", opts.version)
    check_programs_run(root, "usr", opts.version)
    check_depends(deb, root)
    stray = [p for p in listed_modes(deb) if p.rstrip("/") and not p.endswith("/")
             and p not in files]
    if stray:
        fail("the .deb holds more than expected: %s" % stray)


def built_changes(opts):
    deb, _ = built_debs(opts)
    out = os.path.dirname(deb)
    changes = [os.path.join(out, n) for n in sorted(os.listdir(out)) if n.endswith(".changes")]
    if len(changes) != 1:
        sys.exit("%s holds %d .changes files, wanted one (run packaging.deb_build)" %
                 (out, len(changes)))
    return changes[0]


def built_source(opts):
    """The .dsc that deb_build left, and the files that the .changes lists."""
    changes = built_changes(opts)
    with open(changes, encoding="utf-8") as f:
        listed = re.findall(r"^ [0-9a-f]{32} \d+ \S+ \S+ (\S+)$", f.read(), re.MULTILINE)
    dsc = [n for n in listed if n.endswith(".dsc")]
    if len(dsc) != 1 or not any(n.startswith("ivadi-serve_%s.tar." % opts.version) for n in listed):
        fail("the .changes lists no source package (.dsc and tarball): %s" % listed)
        return None, listed
    return os.path.join(os.path.dirname(changes), dsc[0]), listed


def check_lintian(opts, work):
    """Every tag lintian knows, info, pedantic and experimental ones too, on
    the .changes (the source package, both .deb files and the .buildinfo):
    none is shown."""
    need_tool("lintian", "lintian")
    built_source(opts)
    changes = [built_changes(opts)]
    result = run(["lintian", "-I", "-E", "--pedantic", "--tag-display-limit", "0"] + changes)
    if result.returncode != 0 or result.stdout.strip():
        fail("lintian -I -E --pedantic (status %d):\n%s%s" %
             (result.returncode, result.stdout, result.stderr))


def check_deb_rebuild(opts, work):
    """A second clean build, in another folder and with nocheck, which runs
    no test, gives the same bytes."""
    first = built_debs(opts)
    again, log = build_debs(opts, os.path.join(work, "out"), os.path.join(work, "work"),
                            "nocheck parallel=3")
    check_build_tests(log, False)
    check_build_jobs(log, 3)
    for deb in first:
        name = os.path.basename(deb)
        with open(deb, "rb") as a:
            same = name in again and open(again[name], "rb").read() == a.read()
        if not same:
            fail("%s is not built again byte for byte" % name)


def check_deb_install(opts, work):
    """dpkg installs the .deb into a private root of its own (its own
    database, so this machine's is never touched; the libraries it depends on
    are not in that root, hence --force-depends) and purges it: the installed
    files were those of the .deb, the user of the system unit was made, and
    the purge removes the links that switched the opt-in rules on and leaves
    the root as it was, but for that user."""
    need_tool("dpkg", "dpkg")
    deb, _ = built_debs(opts)
    root = os.path.join(work, "root")
    admin = os.path.join(root, "var/lib/dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    links = os.path.join(root, "etc/udev/rules.d")
    os.makedirs(links)
    before = tree_listing(root)
    dpkg = ["dpkg", "--root=" + root, "--log=/dev/null", "--force-depends", "--force-not-root",
            "--force-script-chrootless"]
    run_ok(dpkg + ["--install", deb])
    if run(dpkg[:2] + ["--status", "ivadi-serve"]).returncode != 0:
        fail("dpkg does not know ivadi-serve as installed")
    check_contents(root, deb_files(), opts.source, "usr", opts.version)
    for table in ("passwd", "group"):
        path = os.path.join(root, "etc", table)
        made = os.path.isfile(path) and re.search(r"^ivadi-serve:x:\d+:", open(path).read(), re.M)
        if not made:
            fail("installing made no ivadi-serve in etc/%s" % table)
    # Both opt-in rules switched on as README.Debian says.
    for rule in (OPT_IN_RULE, SYSTEM_RULE):
        os.symlink("/usr/share/ivadi-serve/" + rule, os.path.join(links, rule))
    run_ok(dpkg + ["--purge", "ivadi-serve"])
    # dpkg's own bookkeeping (its lock, format and backup files) may stay,
    # and so may the user and group (systemd-sysusers' files), as Debian
    # keeps system users; nothing else of the package may.
    kept = re.compile(r"etc/(group|gshadow|passwd|shadow|\.pwd\.lock)-?$")
    left = [p for p in sorted(set(tree_listing(root)) - set(before))
            if not (p.startswith("var/lib/dpkg/") and "ivadi" not in p) and not kept.match(p)]
    with open(os.path.join(admin, "status"), encoding="utf-8") as f:
        if "ivadi-serve" in f.read():
            left.append("var/lib/dpkg/status: an entry for ivadi-serve")
    if left:
        fail("purge left behind: %s" % left)


def tree_listing(root):
    found = []
    for directory, subdirs, names in os.walk(root):
        for name in subdirs + names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def check_install(opts, work):
    """Install into a DESTDIR: exactly the expected files, each as it should
    be; then the uninstall script, with both opt-in rules switched on, leaves
    the DESTDIR empty."""
    root = os.path.join(work, "destdir")
    env = dict(os.environ, DESTDIR=root)
    run_ok([opts.cmake, "--install", opts.build, "--prefix", "/usr/local"], env=env)
    files = expected_files("usr/local", opts.udev_rules_dir)
    check_contents(root, files, opts.source, "usr/local", opts.version)
    for path, (mode, _) in sorted(files.items()):
        installed = os.path.join(root, path)
        if os.path.isfile(installed):
            executable = os.stat(installed).st_mode & 0o111 != 0
            if executable != (mode[3] == "x"):
                fail("%s is %sexecutable" % (path, "" if executable else "not "))
    stray = [p for p in tree_listing(root)
             if os.path.isfile(os.path.join(root, p)) and p not in files]
    if stray:
        fail("installed beyond what is expected: %s" % stray)
    check_programs_run(root, "usr/local", opts.version)

    # Both switched on as the README says: links in /etc/udev/rules.d.
    links = os.path.join(root, "etc/udev/rules.d")
    os.makedirs(links, exist_ok=True)
    for rule in (OPT_IN_RULE, SYSTEM_RULE):
        os.symlink("/usr/local/share/ivadi-serve/" + rule, os.path.join(links, rule))
    run_ok([opts.cmake, "-DPREFIX=/usr/local", "-P",
            os.path.join(opts.build, "ivadi-uninstall.cmake")], env=env)
    left = tree_listing(root)
    if left:
        fail("uninstall left behind: %s" % left)


# systemd-analyze security: up to 4.0 is rated "OK"; the system unit, whose
# manager can apply every option, is held to 2.5.
USER_EXPOSURE_BOUND = 4.0
SYSTEM_EXPOSURE_BOUND = 2.5


def check_unit(opts, work):
    """The units as installed under a real prefix (so that their program
    path exists), the user unit and its system-wide twin, through
    systemd-analyze verify: no message at all; and their exposure, as
    systemd-analyze security rates it offline, within the bound. No systemd
    runs here: the options are checked, not applied."""
    need_tool("systemd-analyze", "systemd")
    prefix = os.path.join(work, "usr")
    run_ok([opts.cmake, "--install", opts.build, "--prefix", prefix])
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(prefix, "share/man"),
               SYSTEMD_LOG_COLOR="0")
    for scope, unit_dir, bound in (("--user", UNIT_DIR, USER_EXPOSURE_BOUND),
                                   ("--system", SYSTEM_UNIT_DIR, SYSTEM_EXPOSURE_BOUND)):
        unit_dir = os.path.join(prefix, unit_dir)
        with open(os.path.join(unit_dir, UNIT), encoding="utf-8") as f:
            unit = f.read()
        if "ExecStart=%s/bin/ivadi-serve\n" % prefix not in unit:
            fail("the installed %s unit does not start %s/bin/ivadi-serve:\n%s" %
                 (scope[2:], prefix, unit))
        instance = os.path.join(unit_dir, "ivadi-serve@IVA00001.service")
        result = run(["systemd-analyze", "verify", scope, instance], env=env)
        if "Failed to initialize manager" in result.stderr:
            raise Skip("systemd-analyze cannot start a %s manager here: %s" %
                       (scope[2:], result.stderr.strip()))
        if result.returncode != 0 or result.stderr or result.stdout:
            fail("systemd-analyze verify %s (status %d):\n%s%s" %
                 (scope, result.returncode, result.stdout, result.stderr))
        result = run(["systemd-analyze", "security", "--offline=true", scope, "--no-pager",
                      instance], env=env)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", result.stdout)
        if level is None:
            fail("systemd-analyze security %s gave no exposure level (status %d):\n%s%s" %
                 (scope, result.returncode, result.stdout, result.stderr))
        elif float(level.group(1)) > bound:
            fail("the %s unit's exposure is %s, above %.1f:\n%s" %
                 (scope[2:], level.group(1), bound, result.stdout))
        else:
            print("%s unit: exposure %s (bound %.1f)" % (scope[2:], level.group(1), bound))


SYSTEM_UNIT_SOURCE = "packaging/ivadi-serve@.system.service.in"
FOLDER_SOURCE = "packaging/ivadi-serve-folder.conf"
SERVICE_UID = 65534  # nobody: an unprivileged user, as the service's own is, on every machine


def service_options(opts):
    """The [Service] settings of the system unit and its folder drop-in, in
    order: name -> list of values (each setting may be given more than once)."""
    options = {}
    for source in (SYSTEM_UNIT_SOURCE, FOLDER_SOURCE):
        section = None
        with open(os.path.join(opts.source, source), encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                if line.startswith("["):
                    section = line
                elif section == "[Service]":
                    name, _, value = line.partition("=")
                    options.setdefault(name, []).append(value)
    return options


def yes(options, name):
    return options.get(name, ["no"])[-1] in ("yes", "true", "on", "1")


def unit_mounts(options):
    """The mounts that the unit's namespace options make, as (destination,
    kind, source, read-only, optional): what systemd sets up for them, less
    the kernel's own views (/proc and /sys are bound from this machine's
    rather than mounted anew, which a container may not allow)."""
    mounts = []
    for value in options.get("TemporaryFileSystem", []):
        for entry in value.split():
            path, _, flags = entry.partition(":")
            mounts.append((path, "tmpfs", None, "ro" in flags.split(","), False))
    for name, read_only in (("BindReadOnlyPaths", True), ("BindPaths", False)):
        for value in options.get(name, []):
            for entry in value.split():
                optional = entry.startswith("-")
                source, _, destination = entry.lstrip("-").partition(":")
                mounts.append((destination or source, "bind", source, read_only, optional))
    if yes(options, "MountAPIVFS") or options.get("ProtectProc"):
        mounts += [("/proc", "bind", "/proc", True, False), ("/sys", "bind", "/sys", True, False),
                   ("/run", "tmpfs", None, False, False)]
    if yes(options, "PrivateDevices"):
        mounts.append(("/dev", "tmpfs", None, False, False))
        for node in ("null", "zero", "full", "random", "urandom", "tty"):
            mounts.append(("/dev/" + node, "bind", "/dev/" + node, False, False))
    if yes(options, "PrivateTmp") or yes(options, "DynamicUser"):
        mounts += [("/tmp", "tmpfs", None, False, False), ("/var/tmp", "tmpfs", None, False, False)]
    # Parents before children, as systemd orders them.
    return sorted(mounts, key=lambda m: m[0].rstrip("/").split("/"))


def namespace_script(mounts, root, extra):
    """sh that builds the unit's file system view in root (the caller runs it
    in a mount namespace of its own) and runs "$@" there as the service's
    unprivileged user. extra: more (destination, source) binds, for the
    test's own socket folder and server."""
    lines = ["set -e", 'root=%s' % shlex.quote(root)]
    read_only = []
    for destination, kind, source, ro, optional in mounts + [
            (d, "bind", s, False, False) for d, s in extra]:
        target = '"$root"' + shlex.quote(destination.rstrip("/"))
        if kind == "tmpfs":
            if destination == "/":
                lines.append('mount -t tmpfs -o mode=0755 ivadi-unit-root "$root"')
                target = '"$root"'
            else:
                lines.append("mkdir -p %s && mount -t tmpfs -o mode=0755 ivadi-unit %s" %
                             (target, target))
        else:
            test = '[ -e %s ] && ' % shlex.quote(source) if optional else ""
            lines.append(
                '%s{ if [ -d %s ]; then mkdir -p %s; else mkdir -p "$(dirname %s)" && touch %s; fi'
                ' && mount --rbind %s %s; }%s' %
                (test, shlex.quote(source), target, target, target, shlex.quote(source), target,
                 " || true" if optional else ""))
        if ro:
            read_only.append((target, optional, source))
    for target, optional, source in reversed(read_only):
        remount = "mount -o remount,bind,ro %s" % target
        lines.append(("[ ! -e %s ] || " % shlex.quote(source) if optional and source else "") +
                     remount)
    lines.append('exec chroot --userspec=%d:%d "$root" "$@"' % (SERVICE_UID, SERVICE_UID))
    return "\n".join(lines)


# Settings of the unit that a transient copy of it leaves out or sets
# otherwise: how it starts and restarts, its link, and its user and device,
# which a test machine need not have. It takes the test's UNIX socket too.
TRANSIENT_LEFT_OUT = ("Type", "ExecStart", "Restart", "RestartSec", "Environment", "User",
                      "Group", "DeviceAllow", "RestrictAddressFamilies")


def systemd_runs():
    return os.path.isdir("/run/systemd/system") and shutil.which("systemd-run") is not None


def start_in_namespace(mounts, root, sock_dir, server, folder):
    """The unit's view built by this test in a mount namespace of its own;
    the host as the test wants it, in that namespace only: a /srv with the
    folder served and another, a /root with a file."""
    host = ["mount -t tmpfs ivadi-srv /srv", "mkdir -p /srv/ivadi /srv/other",
            "cp -a %s/. /srv/ivadi/" % shlex.quote(folder),
            "echo secret > /srv/other/secret.txt",
            "mount -t tmpfs ivadi-root-home /root", "echo secret > /root/secret.txt"]
    script = "\n".join(host) + "\n" + namespace_script(
        mounts, root, [("/run/ivadi-test/link", sock_dir), ("/run/ivadi-test/ivadi-serve", server)])
    env = dict(os.environ, IVADI_LINK="unix:/run/ivadi-test/link/s")
    return run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                "/run/ivadi-test/ivadi-serve"], env=env, stdin=subprocess.DEVNULL)


def start_under_systemd(options, sock_dir, server, folder):
    """The unit's own settings applied by systemd to a transient service:
    the folder served is the test's, at the unit's path for it."""
    properties = []
    for name, values in options.items():
        if name in TRANSIENT_LEFT_OUT:
            continue
        for value in values:
            if name == "BindReadOnlyPaths" and value == "/srv/ivadi":
                value = folder + ":/srv/ivadi"
            properties += ["-p", "%s=%s" % (name, value)]
    properties += ["-p", "User=%d" % SERVICE_UID, "-p", "Group=%d" % SERVICE_UID,
                   "-p", "RestrictAddressFamilies=AF_UNIX AF_NETLINK",
                   "-p", "BindPaths=%s:/run/ivadi-test/link" % sock_dir,
                   "-p", "BindReadOnlyPaths=%s:/run/ivadi-test/ivadi-serve" % server]
    # systemd-run looks for the program on this side of the namespace, so
    # env (in /usr, there on both sides) starts it.
    return run(["systemd-run", "--quiet", "--wait", "--collect",
                "--setenv=IVADI_LINK=unix:/run/ivadi-test/link/s"] + properties +
               ["/usr/bin/env", "/run/ivadi-test/ivadi-serve"], stdin=subprocess.DEVNULL)


def confined_session(opts, work, options, mounts, command):
    """One session of the real server inside the unit's view, over a UNIX
    socket from ivadi-client outside it: (client status, its output, server
    status)."""
    os.chmod(work, 0o711)  # the user's way to its socket folder and files
    sock_dir = os.path.join(work, "link")
    shutil.rmtree(sock_dir, ignore_errors=True)
    os.mkdir(sock_dir, 0o700)
    os.chown(sock_dir, SERVICE_UID, SERVICE_UID)
    folder = os.path.join(work, "folder")
    if not os.path.isdir(folder):
        os.makedirs(os.path.join(folder, "games"))
        with open(os.path.join(folder, "games", "demo.iso"), "w") as f:
            f.write("game\n")
        for path in (folder, os.path.join(folder, "games"),
                     os.path.join(folder, "games", "demo.iso")):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
    server = os.path.join(opts.build, "src", "ivadi-serve")
    client = os.path.join(opts.build, "tools", "ivadi-client")
    listener = subprocess.Popen(
        [client, "--link", "unix:" + os.path.join(sock_dir, "s"), "--timeout", "20"] + command,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, user=SERVICE_UID,
        group=SERVICE_UID, extra_groups=[])
    for _ in range(100):  # the client listens before the server may connect
        if os.path.exists(os.path.join(sock_dir, "s")):
            break
        time.sleep(0.05)
    if systemd_runs():
        result = start_under_systemd(options, sock_dir, server, folder)
    else:
        root = os.path.join(work, "unit-root")
        os.makedirs(root, exist_ok=True)
        result = start_in_namespace(mounts, root, sock_dir, server, folder)
    try:
        output, _ = listener.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        listener.kill()
        output, _ = listener.communicate()
    if result.returncode not in (0, 1, 255):
        sys.exit("the confined server could not start (status %d):\n%s%s" %
                 (result.returncode, result.stdout, result.stderr))
    return listener.returncode, output, result.returncode


def listed_names(output):
    """ivadi-client ls lines: KIND SIZE PATH -> the paths."""
    return sorted(os.path.normpath(line.split(None, 2)[2]).replace("//", "/")
                  for line in output.splitlines() if line.startswith(("DIR ", "FILE ")))


def check_confine(opts, work):
    """The system unit's view of the machine: where systemd runs, its own
    settings applied to a transient service (systemd-run); elsewhere built
    as they say (a tmpfs over /, the binds, the API file systems, a private
    /dev and /tmp) in a mount namespace of this test's own. The real server
    there, as an unprivileged user, lists the folder served at its own path,
    and of the rest only what it runs on; /root, another folder of /srv and
    /home cannot be opened, and /etc holds at most the linker's cache."""
    for tool, package in (("unshare", "util-linux"), ("chroot", "coreutils")):
        need_tool(tool, package)
    if os.geteuid() != 0:
        raise Skip("the unit's view is built with mount(8) or systemd-run, which need root")
    print("the unit's view: %s" % ("systemd-run" if systemd_runs() else "a mount namespace"))
    options = service_options(opts)
    mounts = unit_mounts(options)
    if not mounts or mounts[0][:2] != ("/", "tmpfs"):
        fail("the system unit puts no empty file system over /: %s" % mounts)
        return
    folders = [m[0] for m in mounts if m[0].startswith("/srv/")]
    if folders != ["/srv/ivadi"]:
        fail("the system unit serves %s, wanted /srv/ivadi alone" % folders)
    top = sorted({m[0].split("/")[1] for m in mounts if m[0] != "/"} | {"run"})
    # path -> the names listed, or None: the directory cannot be opened.
    wanted = {
        "/": ["/" + name for name in top],
        "/srv": ["/srv/ivadi"],
        "/srv/ivadi": ["/srv/ivadi/games"],
        "/srv/ivadi/games": ["/srv/ivadi/games/demo.iso"],
        "/etc": ["/etc/ld.so.cache"],
        "/root": None,
        "/srv/other": None,
        "/home": None,
    }
    for path, names in wanted.items():
        status, output, server_status = confined_session(opts, work, options, mounts,
                                                         ["ls", path])
        got = listed_names(output) if status == 0 else None
        if names is None and (status == 0 or server_status != 1):
            fail("the confined server lists %s (client status %d, server status %d):\n%s" %
                 (path, status, server_status, output))
        elif names is not None and got != names:
            fail("the confined server lists %s as %s, wanted %s (client status %d):\n%s" %
                 (path, got, names, status, output))
    status, output, _ = confined_session(opts, work, options, mounts,
                                         ["get", "/srv/ivadi/games/demo.iso", "-o", "-"])
    if status != 0 or "game" not in output:
        fail("the confined server does not serve /srv/ivadi/games/demo.iso (status %d):\n%s" %
             (status, output))


# A USB device as umockdev records it: the adapter's chip with its serial
# number, or another maker's device.
DEVICE_RECORD = """P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: DEVNAME=/dev/bus/usb/001/002
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: BUSNUM=001
E: DEVNUM=002
E: PRODUCT={vendor_short}/{product}/600
A: busnum=1
A: devnum=2
A: idVendor={vendor}
A: idProduct={product}
A: serial={serial}
A: manufacturer=FTDI
A: product=FT232R USB UART
"""
SYSFS_PATH = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1"

# (vendor, product, serial, opt-in rules switched on) -> the properties
# wanted; None: absent. Every chip that the access rule takes gets its device
# unit; only the adapter's own, 0403:6001, starts a service.
USER, SYSTEM = (OPT_IN_RULE,), (SYSTEM_RULE,)
UDEV_CASES = [
    ("0403", "6001", "A50285BI", (),
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_WANTS": None,
      "SYSTEMD_ALIAS": "/dev/ivadi/A50285BI"}),
    ("0403", "6001", "A50285BI", USER,
     {"uaccess": True, "SYSTEMD_USER_WANTS": "ivadi-serve@A50285BI.service",
      "SYSTEMD_WANTS": None, "SYSTEMD_ALIAS": "/dev/ivadi/A50285BI"}),
    ("0403", "6001", "A50285BI", SYSTEM,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None,
      "SYSTEMD_WANTS": "ivadi-serve@A50285BI.service", "SYSTEMD_ALIAS": "/dev/ivadi/A50285BI"}),
    # A serial number that would not name the unit as it stands.
    ("0403", "6001", "FT-1/x", USER + SYSTEM,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_WANTS": None,
      "SYSTEMD_ALIAS": None}),
    ("0403", "6015", "DK0AB123", USER + SYSTEM,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_WANTS": None,
      "SYSTEMD_ALIAS": "/dev/ivadi/DK0AB123"}),
    # Blanks and tabs at the end, which udev drops (the server's usb:SERIAL
    # matches the chip as udev shows it: tests/usb, usb.UsbLink.udev_serials),
    # and more letters than the device link lists.
    ("0403", "6001", "IVA00001  ", USER + SYSTEM,
     {"uaccess": True, "SYSTEMD_USER_WANTS": "ivadi-serve@IVA00001.service",
      "SYSTEMD_WANTS": "ivadi-serve@IVA00001.service", "SYSTEMD_ALIAS": "/dev/ivadi/IVA00001"}),
    ("0403", "6001", "IVA00001\t", USER,
     {"uaccess": True, "SYSTEMD_USER_WANTS": "ivadi-serve@IVA00001.service",
      "SYSTEMD_ALIAS": "/dev/ivadi/IVA00001"}),
    ("0403", "6001", "S" * 70, USER,
     {"uaccess": True, "SYSTEMD_USER_WANTS": "ivadi-serve@%s.service" % ("S" * 70),
      "SYSTEMD_ALIAS": "/dev/ivadi/" + "S" * 70}),
    ("0403", "6015", "S" * 70, USER + SYSTEM,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_WANTS": None,
      "SYSTEMD_ALIAS": "/dev/ivadi/" + "S" * 70}),
    ("1d6b", "0002", "A50285BI", USER + SYSTEM,
     {"uaccess": False, "SYSTEMD_USER_WANTS": None, "SYSTEMD_WANTS": None,
      "SYSTEMD_ALIAS": None}),
]


def udev_properties(opts, work, vendor, product, serial, opt_in):
    """The device's properties after the rules, and what udev said of the
    project's own rule files (a line that names one is a complaint)."""
    record = os.path.join(work, "device.umockdev")
    with open(record, "w") as f:
        f.write(DEVICE_RECORD.format(vendor=vendor, vendor_short=vendor.lstrip("0"),
                                     product=product, serial=serial))
    rules = [os.path.join(opts.source, "packaging/60-ivadi-serve.rules")]
    rules += [os.path.join(opts.source, "packaging", rule) for rule in opt_in]
    # The group that the package makes (its sysusers.d line), which the
    # system rule gives the device node to.
    with open(os.path.join(opts.source, "packaging/ivadi-serve.sysusers"), encoding="utf-8") as f:
        group = next(l.split()[1] for l in f if l.startswith(("u ", "g ")))
    groups = os.path.join(work, "group")
    with open("/etc/group", encoding="utf-8") as f, open(groups, "w") as out:
        out.write(f.read() + "%s:x:990:\n" % group)
    # The rules under test in /etc/udev/rules.d, the group in /etc/group and
    # an empty udev database, in a private mount namespace, so that nothing
    # of the machine's own configuration or state changes or leaks in.
    script = ('mount --bind %s /etc/group && '
              'mount -t tmpfs ivadi-rules /etc/udev/rules.d && cp "$@" /etc/udev/rules.d/ && '
              'mkdir -p /run/udev && mount -t tmpfs ivadi-udev-db /run/udev && '
              'exec umockdev-run --device %s -- udevadm test %s' % (groups, record, SYSFS_PATH))
    result = run(["unshare", "--mount", "sh", "-c", script, "sh"] + rules)
    if result.returncode != 0 and "ACTION=" not in result.stdout:
        raise Skip("udevadm test cannot run here (status %d): %s" %
                   (result.returncode, (result.stderr or result.stdout).strip()[-300:]))
    properties = {}
    for line in result.stdout.splitlines():
        name, sep, value = line.partition("=")
        if sep and re.fullmatch(r"[A-Z_]+", name):
            properties[name] = value
    complaints = [l for l in (result.stdout + result.stderr).splitlines()
                  if "/etc/udev/rules.d/" in l and not l.startswith("Reading rules file")]
    return properties, complaints


def check_udev(opts, work):
    for tool, package in (("udevadm", "udev"), ("umockdev-run", "umockdev"),
                          ("unshare", "util-linux")):
        need_tool(tool, package)
    if os.geteuid() != 0:
        raise Skip("the rules are tested in a private mount namespace, which needs root")
    with open(os.path.join(opts.source, "packaging", UNIT + ".in"), encoding="utf-8") as f:
        binds_to = re.search(r"^BindsTo=(.*)$", f.read(), re.MULTILINE).group(1)
    # udevadm test shows no links (the recorded device has no node): the
    # system rule's link, as it stands in the rule, by serial number.
    with open(os.path.join(opts.source, SYSTEM_UNIT_SOURCE), encoding="utf-8") as f:
        device_allow = re.search(r"^DeviceAllow=(\S*)", f.read(), re.MULTILINE).group(1)
    with open(os.path.join(opts.source, "packaging", SYSTEM_RULE), encoding="utf-8") as f:
        link = "/dev/" + re.search(r'SYMLINK\+="([^"]*)"', f.read()).group(1)
    for vendor, product, chip_serial, opt_in, wanted in UDEV_CASES:
        case = "%s:%s serial %r, opt-in rules on: %s" % (vendor, product, chip_serial,
                                                        ", ".join(opt_in) or "none")
        got, complaints = udev_properties(opts, work, vendor, product, chip_serial, opt_in)
        serial = chip_serial.rstrip(" \t\n\r")  # as udev shows it
        if complaints:
            fail("%s: udev on the rules: %s" % (case, complaints))
        tags = got.get("TAGS", "").strip(":").split(":")
        if ("uaccess" in tags) != wanted["uaccess"]:
            fail("%s: TAGS=%s, wanted uaccess %s" % (case, got.get("TAGS"),
                                                    "among them" if wanted["uaccess"] else "not"))
        for name in ("SYSTEMD_USER_WANTS", "SYSTEMD_WANTS", "SYSTEMD_ALIAS"):
            if name in wanted and got.get(name) != wanted[name]:
                fail("%s: %s=%r, wanted %r" % (case, name, got.get(name), wanted[name]))
        if SYSTEM_RULE in opt_in and got.get("SYSTEMD_WANTS"):
            named = link.replace("$attr{serial}", serial)
            if device_allow.replace("%i", serial) != named:
                fail("%s: the system unit allows %s, the rule's link is %s" %
                     (case, device_allow.replace("%i", serial), named))
            # A link at the alias's path would take the device unit down in
            # a USB reset, whose first event names a node that does not exist.
            if named == got.get("SYSTEMD_ALIAS"):
                fail("%s: the device unit's alias %s is the rule's link too" % (case, named))
        if wanted.get("SYSTEMD_ALIAS"):
            if "systemd" not in tags:
                fail("%s: no systemd tag, so no device unit: TAGS=%s" % (case, got.get("TAGS")))
            # The service is bound to the device unit that the alias names.
            alias_unit = run_ok(["systemd-escape", "--path", "--suffix=device",
                                 got.get("SYSTEMD_ALIAS", "/")]).stdout.strip()
            if binds_to.replace("%i", serial) != alias_unit:
                fail("%s: the unit is bound to %s, the device unit is %s" %
                     (case, binds_to.replace("%i", serial), alias_unit))


def write_tool(directory, name, script):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)


def check_deps(opts, work):
    """Where it cannot install, scripts/deps.sh says so: without dpkg it
    names the packages and leaves the checking to CMake (status 0); not
    root, it prints the command to run with sudo (status 1)."""
    script = os.path.join(opts.source, "scripts/deps.sh")
    bash = shutil.which("bash")
    no_dpkg = os.path.join(work, "no-dpkg")
    not_root = os.path.join(work, "not-root")
    os.mkdir(no_dpkg)
    os.mkdir(not_root)
    write_tool(not_root, "dpkg-query", "exit 1")  # nothing is installed
    write_tool(not_root, "id", "echo 1000")
    # tools dir -> (status, a line that standard error must hold)
    cases = {
        no_dpkg: (0, "scripts/deps.sh: no dpkg on this machine, so nothing is installed here."),
        not_root: (1, "  sudo apt-get install -y cmake ninja-build"),
    }
    for tools, (status, line) in sorted(cases.items()):
        result = run([bash, script, "build"], env=dict(os.environ, PATH=tools))
        lines = result.stderr.splitlines()
        commands = [l for l in lines if l.startswith("  ")]
        if tools == not_root and not all(l.startswith("  sudo ") for l in commands):
            fail("scripts/deps.sh not as root prints a command without sudo: %r" % commands)
        if result.returncode != status or not any(l.startswith(line) for l in lines):
            fail("scripts/deps.sh build with %s: status %d, stderr %r; wanted status %d and %r" %
                 (os.path.basename(tools), result.returncode, result.stderr, status, line))
    check_package_group(opts, work, script, bash, not_root)


def check_package_group(opts, work, script, bash, not_root):
    """make package installs the package group: dpkg-checkbuilddeps, against
    a dpkg database that holds that group alone (each package as this
    machine has it installed, with what it provides), finds every
    Build-Depends of debian/control met."""
    need_tool("dpkg-checkbuilddeps", "dpkg-dev")
    result = run([bash, script, "package"],
                 env=dict(os.environ, PATH=not_root + ":/usr/bin:/bin"))
    command = [l for l in result.stderr.splitlines() if l.startswith("  sudo apt-get install")]
    if len(command) != 1:
        fail("scripts/deps.sh package with nothing installed prints no install command: %r" %
             result.stderr)
        return
    group = command[0].split()[4:]
    stanzas = {}
    with open("/var/lib/dpkg/status", encoding="utf-8") as f:
        for stanza in f.read().split("\n\n"):
            name = re.search(r"^Package: (\S+)$", stanza, re.MULTILINE)
            installed = re.search(r"^Status: install ok installed$", stanza, re.MULTILINE)
            if name and installed:
                stanzas.setdefault(name.group(1), []).append(stanza.strip("\n"))
    absent = [p for p in group if p not in stanzas]
    if absent:
        raise Skip("the package group's %s are not installed here (scripts/deps.sh package)" %
                   " ".join(absent))
    admin = os.path.join(work, "dpkg-admin")
    os.makedirs(os.path.join(admin, "updates"))
    with open(os.path.join(admin, "status"), "w", encoding="utf-8") as f:
        f.write("".join(st + "\n\n" for p in group for st in stanzas[p]))
    result = run(["dpkg-checkbuilddeps", "--admindir=" + admin,
                  os.path.join(opts.source, "debian/control")], cwd=opts.source)
    if result.returncode != 0:
        fail("scripts/deps.sh package (%s) does not meet debian/control: %s" %
             (" ".join(group), (result.stderr or result.stdout).strip()))


def check_source(opts, work):
    """The source package unpacks (dpkg-source -x, which checks its .dsc)
    into what a clean clone of the tree holds, with the files not yet
    committed: git's files less those it ignores; nothing of a build."""
    need_tool("dpkg-source", "dpkg-dev")
    dsc, _ = built_source(opts)
    if dsc is None:
        return
    unpacked = os.path.join(work, "src")
    run_ok(["dpkg-source", "--no-check", "-x", dsc, unpacked])
    got = sorted(p for p in tree_listing(unpacked)
                 if not os.path.isdir(os.path.join(unpacked, p)) or
                 os.path.islink(os.path.join(unpacked, p)))
    if source_status(opts) is None:
        stray = [p for p in got if p.split("/")[0] in ("build", "out", ".git")]
        if stray:
            fail("the source package holds build output: %s" % stray[:10])
        return
    listed = run_ok(["git", "-C", opts.source, "ls-files", "-z", "--cached", "--others",
                     "--exclude-standard"]).stdout.split("\0")
    # dpkg-source leaves out the version control's own files (.gitignore).
    wanted = sorted(p for p in set(listed)
                    if p and os.path.lexists(os.path.join(opts.source, p)) and
                    not os.path.basename(p).startswith(".git"))
    if got != wanted:
        fail("the source package differs from the tree's files: only in it %s; missing %s" %
             (sorted(set(got) - set(wanted))[:10], sorted(set(wanted) - set(got))[:10]))


# prerm's first argument -> whether it stops the units. dpkg gives "remove"
# on a removal and "upgrade" before a new version is unpacked.
PRERM_CASES = (("remove", True), ("upgrade", False), ("deconfigure", False))
UNITS_GLOB = "ivadi-serve@*.service"


def check_prerm(opts, work):
    """The .deb's prerm, run as dpkg runs it on this machine with systemd
    up (a /run/systemd/system of a private mount namespace), with a
    deb-systemd-invoke that notes its calls: a removal stops every instance
    of the system unit and of the user unit in every user's manager; an
    upgrade stops none, nor does a removal from another root (DPKG_ROOT)."""
    need_tool("unshare", "util-linux")
    if os.geteuid() != 0:
        raise Skip("the prerm runs in a private mount namespace, which needs root")
    deb, _ = built_debs(opts)
    control = os.path.join(work, "control")
    run_ok(["dpkg-deb", "-e", deb, control])
    prerm = os.path.join(control, "prerm")
    if not os.path.isfile(prerm):
        fail("the .deb has no prerm")
        return
    tools = os.path.join(work, "tools")
    os.mkdir(tools)
    calls = os.path.join(work, "calls")
    for tool in ("deb-systemd-invoke", "systemctl"):
        write_tool(tools, tool, 'echo "%s $*" >> %s' % (tool, shlex.quote(calls)))
    wanted_calls = ["deb-systemd-invoke stop " + UNITS_GLOB,
                    "deb-systemd-invoke --user stop " + UNITS_GLOB]
    for dpkg_root in ("", os.path.join(work, "root")):
        for argument, stops in PRERM_CASES:
            if os.path.exists(calls):
                os.remove(calls)
            script = ("mount -t tmpfs ivadi-run /run && mkdir -p /run/systemd/system && "
                      'exec "$@"')
            env = dict(os.environ, PATH=tools + ":/usr/sbin:/usr/bin:/sbin:/bin",
                       DPKG_ROOT=dpkg_root, DPKG_MAINTSCRIPT_NAME="prerm",
                       DPKG_MAINTSCRIPT_PACKAGE="ivadi-serve")
            result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                          "sh", prerm, argument], env=env)
            got = open(calls).read().splitlines() if os.path.exists(calls) else []
            wanted = wanted_calls if stops and not dpkg_root else []
            case = "prerm %s%s" % (argument, " with DPKG_ROOT" if dpkg_root else "")
            if result.returncode != 0:
                fail("%s: status %d: %s" % (case, result.returncode, result.stderr))
            elif got != wanted:
                fail("%s called %s, wanted %s" % (case, got, wanted))


AUTOPKGTEST_TOOLS = (("autopkgtest", "autopkgtest"), ("debootstrap", "debootstrap"),
                     ("unshare", "util-linux"), ("dpkg-source", "dpkg-dev"))
DEBIAN_MIRROR = os.environ.get("IVADI_DEBIAN_MIRROR", "http://deb.debian.org/debian")


def release_codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        found = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", f.read(), re.MULTILINE)
    if found is None:
        raise Skip("/etc/os-release names no release to make a chroot of")
    return found.group(1)


def base_chroot(opts, release):
    """A minimal chroot of this machine's release, made once by debootstrap
    in build/autopkgtest-chroot of the tree, which every preset's build
    shares, and kept there: each run tests in a copy of it. Made in a
    folder of its own and then renamed, so that two runs at once never
    share one that is half made."""
    base = os.path.join(opts.source, "build", "autopkgtest-chroot", release)
    if os.path.isfile(os.path.join(base, "etc/os-release")):
        return base
    os.makedirs(os.path.dirname(base), exist_ok=True)
    making = tempfile.mkdtemp(prefix=release + ".", dir=os.path.dirname(base))
    os.chmod(making, 0o755)  # the chroot's /
    try:
        # In a mount namespace of its own, so that the /proc and /sys it
        # mounts inside the chroot go with it, even when it is killed.
        result = subprocess.run(["unshare", "--mount", "--propagation", "private",
                                 "debootstrap", "--variant=minbase", release, making,
                                 DEBIAN_MIRROR], capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            raise Skip("debootstrap %s from %s failed (status %d), so there is no chroot to "
                       "test in: %s" % (release, DEBIAN_MIRROR, result.returncode,
                                        (result.stderr or result.stdout).strip()[-300:]))
        try:
            os.rename(making, base)
        except OSError:  # another run made it meanwhile
            pass
    finally:
        shutil.rmtree(making, ignore_errors=True)
    return base


def check_autopkgtest(opts, work):
    """autopkgtest's own runner over the built .deb and the source package's
    debian/tests, in a fresh copy of a chroot of this machine's release
    (autopkgtest-virt-chroot), inside a private mount namespace that gives
    it /dev, /proc and /sys: the package is installed there, with what its
    tests depend on from the archive, never on this machine. Every test
    passes; none is skipped."""
    for tool, package in AUTOPKGTEST_TOOLS:
        need_tool(tool, package)
    if os.geteuid() != 0:
        raise Skip("autopkgtest's chroot runner and debootstrap need root")
    deb, _ = built_debs(opts)
    dsc, _ = built_source(opts)
    if dsc is None:
        return
    source = os.path.join(work, "source")
    run_ok(["dpkg-source", "--no-check", "-x", dsc, source])
    control = os.path.join(source, "debian/tests/control")
    if not os.path.isfile(control):
        fail("the source package has no debian/tests/control")
        return
    with open(control, encoding="utf-8") as f:
        tests = re.findall(r"^Tests:\s*(.+)$", f.read(), re.MULTILINE)
    tests = [t for line in tests for t in re.split(r"[\s,]+", line.strip()) if t]
    base = base_chroot(opts, release_codename())
    root = os.path.join(work, "chroot")
    run_ok(["cp", "-a", base, root])
    script = ('r=%s; mount --rbind /dev "$r/dev" && mount -t proc ivadi-proc "$r/proc" && '
              'mount --rbind /sys "$r/sys" && mount -t tmpfs ivadi-tmp "$r/tmp" && '
              'exec "$@"' % shlex.quote(root))
    output = os.path.join(work, "autopkgtest-out")
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
         "autopkgtest", "--output-dir", output, deb, source + "/", "--", "chroot", root],
        capture_output=True, text=True, timeout=800, stdin=subprocess.DEVNULL)
    summary = ""
    summary_path = os.path.join(output, "summary")
    if os.path.isfile(summary_path):
        with open(summary_path, encoding="utf-8") as f:
            summary = f.read()
    verdicts = dict(l.split()[:2] for l in summary.splitlines() if len(l.split()) >= 2)
    print(summary, end="")
    if result.returncode != 0 or sorted(verdicts) != sorted(tests) or \
            any(v != "PASS" for v in verdicts.values()):
        fail("autopkgtest (status %d), wanted %s to pass:\n%s\n%s" %
             (result.returncode, tests, summary, (result.stdout + result.stderr)[-4000:]))


CHECKS = {"deps": check_deps, "deb_build": check_deb_build, "deb": check_deb,
          "lintian": check_lintian, "deb_rebuild": check_deb_rebuild,
          "deb_install": check_deb_install, "install": check_install,
          "unit": check_unit, "udev": check_udev, "confine": check_confine,
          "man": check_man, "source": check_source, "prerm": check_prerm,
          "autopkgtest": check_autopkgtest}


def check(opts):
    with tempfile.TemporaryDirectory(prefix="ivadi-packaging-") as work:
        CHECKS[opts.mode](opts, work)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("mode", choices=sorted(CHECKS))
    for name in ("--build", "--source", "--version", "--udev-rules-dir"):
        parser.add_argument(name, required=True)
    parser.add_argument("--cmake", default="cmake")
    opts = parser.parse_args()
    return run_case(opts.mode, lambda: check(opts))


if __name__ == "__main__":
    sys.exit(main())
