#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what installing ivadi-serve gives.

Usage: check_package.py MODE --build DIR --source DIR --version V
           --udev-rules-dir DIR [--cmake CMAKE]

MODE is one of
  deb_build    the .deb built through debian/ (scripts/package.sh) into
               BUILD/packaging/deb, which the deb modes check
  deb          that .deb: files, modes, fields, what it runs
  lintian      Debian's checker on it: no tag at all, of any level
  deb_rebuild  a second clean build gives the same bytes
  deb_install  an install into a private dpkg root and a purge that leave
               nothing behind
  install  `cmake --install` into a DESTDIR tree, then the uninstall script,
           which must leave the tree empty
  unit     the installed systemd user unit, through `systemd-analyze verify`,
           and its exposure (`systemd-analyze security`) against a bound
  udev     the udev rules on an emulated 0403:6001 adapter (umockdev), through
           `udevadm test`
  deps     scripts/deps.sh where it cannot install: without dpkg, not root

A check whose tool this machine lacks, or cannot run, exits 77 (skipped) and
says why.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import protocol_header as protocol  # noqa: E402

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


class Skip(Exception):
    pass


def need_tool(name, package):
    if shutil.which(name) is None:
        raise Skip("%s is not installed (Debian's %s package; scripts/deps.sh test)" %
                   (name, package))


OPT_IN_RULE = "70-ivadi-serve-autostart.rules"
UNIT = "ivadi-serve@.service"
UNIT_DIR = "lib/systemd/user"


def expected_files(prefix, rules_dir, readme="README.md"):
    """Installed path (relative to the tree's root) -> (mode, source or None).
    A source in man/ has the version put into its header line; the unit's
    source is a template whose program path is the prefix's."""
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
        doc + readme: ("-rw-r--r--", "README.md"),
        doc + "copyright": ("-rw-r--r--", "debian/copyright"),
        doc + "changelog.gz": ("-rw-r--r--", "debian/changelog"),
    }


def wanted_bytes(source_dir, source, prefix, version):
    with open(os.path.join(source_dir, source), "rb") as f:
        data = f.read()
    if source.startswith("man/"):
        data = data.replace(b"@PROJECT_VERSION@", version.encode())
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
              ("Package", "Version", "Maintainer", "Description", "Recommends")}
    if fields["Package"] != "ivadi-serve":
        fail("package name %r" % fields["Package"])
    if fields["Version"] != version:
        fail("package version %r, wanted %r" % (fields["Version"], version))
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


def check_man_headers(source_dir):
    """Each page's header line has a date and the version placeholder."""
    for page in ("ivadi-serve.1", "ivadi-client.1"):
        with open(os.path.join(source_dir, "man", page), encoding="utf-8") as f:
            header = next((l for l in f if not l.startswith('.\\"')), "").rstrip("\n")
        wanted = r'\.TH %s 1 \d{4}-\d{2}-\d{2} "ivadi-serve @PROJECT_VERSION@" "User Commands"$'
        if not re.match(wanted % re.escape(page[:-2].upper()), header):
            fail("man/%s header %r has no date and version" % (page, header))


PACKAGE_TOOLS = (("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper"), ("dpkg-deb", "dpkg"))


def build_debs(opts, out, work):
    """scripts/package.sh into out: name -> path of each .deb it made."""
    for tool, package in PACKAGE_TOOLS:
        need_tool(tool, package)
    result = subprocess.run([os.path.join(opts.source, "scripts/package.sh"), out, work],
                            capture_output=True, text=True, timeout=900)
    if result.returncode != 0:
        sys.exit("scripts/package.sh failed (%d):\n%s%s" %
                 (result.returncode, result.stdout[-3000:], result.stderr[-3000:]))
    return {n: os.path.join(out, n) for n in sorted(os.listdir(out)) if n.endswith(".deb")}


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
    build_debs(opts, os.path.join(built_dir(opts), "out"), os.path.join(built_dir(opts), "work"))
    built_debs(opts)
    # Nothing of the Debian build lands in the source tree.
    after = source_status(opts)
    if before != after:
        fail("the Debian build changed the source tree: before\n%safter\n%s" % (before, after))


def check_deb(opts, work):
    deb, _ = built_debs(opts)
    # A package puts the rule where udev reads distribution rules, and its
    # README compressed, as the policy asks of a document this long.
    files = expected_files("usr", "lib/udev/rules.d", readme="README.md.gz")
    check_listing(deb, files)
    check_control(deb, opts.version, opts.source)
    check_man_headers(opts.source)
    root = os.path.join(work, "root")
    run_ok(["dpkg-deb", "-x", deb, root])
    check_contents(root, files, opts.source, "usr", opts.version)
    check_programs_run(root, "usr", opts.version)
    check_depends(deb, root)
    stray = [p for p in listed_modes(deb) if p.rstrip("/") and not p.endswith("/")
             and p not in files]
    if stray:
        fail("the .deb holds more than expected: %s" % stray)


def check_lintian(opts, work):
    """Every tag lintian knows, info, pedantic and experimental ones too, on
    the .changes (both .deb files and the .buildinfo): none is shown."""
    need_tool("lintian", "lintian")
    deb, _ = built_debs(opts)
    changes = [os.path.join(os.path.dirname(deb), n) for n in os.listdir(os.path.dirname(deb))
               if n.endswith(".changes")]
    result = run(["lintian", "-I", "-E", "--pedantic", "--tag-display-limit", "0"] + changes)
    if result.returncode != 0 or result.stdout.strip():
        fail("lintian -I -E --pedantic (status %d):\n%s%s" %
             (result.returncode, result.stdout, result.stderr))


def check_deb_rebuild(opts, work):
    """A second clean build, in another folder, gives the same bytes."""
    first = built_debs(opts)
    again = build_debs(opts, os.path.join(work, "out"), os.path.join(work, "work"))
    for deb in first:
        name = os.path.basename(deb)
        with open(deb, "rb") as a:
            same = name in again and open(again[name], "rb").read() == a.read()
        if not same:
            fail("%s is not built again byte for byte" % name)


def check_deb_install(opts, work):
    """dpkg installs the .deb into a private root of its own (its own
    database, so this machine's is never touched; the libraries it depends on
    are not in that root, hence --force-depends) and purges it: the root is
    then as it was, and the installed files were those of the .deb."""
    need_tool("dpkg", "dpkg")
    deb, _ = built_debs(opts)
    root = os.path.join(work, "root")
    admin = os.path.join(root, "var/lib/dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    before = tree_listing(root)
    dpkg = ["dpkg", "--root=" + root, "--log=/dev/null", "--force-depends", "--force-not-root",
            "--force-script-chrootless"]
    run_ok(dpkg + ["--install", deb])
    if run(dpkg[:2] + ["--status", "ivadi-serve"]).returncode != 0:
        fail("dpkg does not know ivadi-serve as installed")
    files = expected_files("usr", "lib/udev/rules.d", readme="README.md.gz")
    check_contents(root, files, opts.source, "usr", opts.version)
    run_ok(dpkg + ["--purge", "ivadi-serve"])
    # dpkg's own bookkeeping (its lock, format and backup files) may stay;
    # nothing of the package may.
    left = [p for p in sorted(set(tree_listing(root)) - set(before))
            if not p.startswith("var/lib/dpkg/") or "ivadi" in p]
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
    be; then the uninstall script, with the opt-in rule switched on, leaves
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

    # Switched on as the README says: a link in /etc/udev/rules.d.
    links = os.path.join(root, "etc/udev/rules.d")
    os.makedirs(links, exist_ok=True)
    os.symlink("/usr/local/share/ivadi-serve/" + OPT_IN_RULE, os.path.join(links, OPT_IN_RULE))
    run_ok([opts.cmake, "-DPREFIX=/usr/local", "-P",
            os.path.join(opts.build, "ivadi-uninstall.cmake")], env=env)
    left = tree_listing(root)
    if left:
        fail("uninstall left behind: %s" % left)


EXPOSURE_BOUND = 4.0  # systemd-analyze security: up to 4.0 is rated "OK"


def check_unit(opts, work):
    """The unit as installed under a real prefix (so that its program path
    exists), through systemd-analyze verify: no message at all; and its
    exposure, as systemd-analyze security rates it offline, within the
    bound. No systemd runs here: the options are checked, not applied."""
    need_tool("systemd-analyze", "systemd")
    prefix = os.path.join(work, "usr")
    run_ok([opts.cmake, "--install", opts.build, "--prefix", prefix])
    unit_dir = os.path.join(prefix, UNIT_DIR)
    with open(os.path.join(unit_dir, UNIT), encoding="utf-8") as f:
        unit = f.read()
    if "ExecStart=%s/bin/ivadi-serve\n" % prefix not in unit:
        fail("the installed unit does not start %s/bin/ivadi-serve:\n%s" % (prefix, unit))
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(prefix, "share/man"),
               SYSTEMD_LOG_COLOR="0")
    result = run(["systemd-analyze", "verify", "--user",
                  os.path.join(unit_dir, "ivadi-serve@IVA00001.service")], env=env)
    if "Failed to initialize manager" in result.stderr:
        raise Skip("systemd-analyze cannot start a user manager here: " + result.stderr.strip())
    if result.returncode != 0 or result.stderr or result.stdout:
        fail("systemd-analyze verify (status %d):\n%s%s" %
             (result.returncode, result.stdout, result.stderr))
    result = run(["systemd-analyze", "security", "--offline=true", "--user", "--no-pager",
                  os.path.join(unit_dir, "ivadi-serve@IVA00001.service")], env=env)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", result.stdout)
    if level is None:
        fail("systemd-analyze security gave no exposure level (status %d):\n%s%s" %
             (result.returncode, result.stdout, result.stderr))
    elif float(level.group(1)) > EXPOSURE_BOUND:
        fail("the unit's exposure is %s, above %.1f:\n%s" %
             (level.group(1), EXPOSURE_BOUND, result.stdout))
    else:
        print("exposure %s (bound %.1f)" % (level.group(1), EXPOSURE_BOUND))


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

# (vendor, product, serial, opt-in rule on) -> the properties wanted; None: absent.
UDEV_CASES = [
    ("0403", "6001", "A50285BI", False,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_ALIAS": "/dev/ivadi/A50285BI"}),
    ("0403", "6001", "A50285BI", True,
     {"uaccess": True, "SYSTEMD_USER_WANTS": "ivadi-serve@A50285BI.service",
      "SYSTEMD_ALIAS": "/dev/ivadi/A50285BI"}),
    # A serial number that would not name the unit as it stands.
    ("0403", "6001", "FT-1/x", True,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_ALIAS": None}),
    ("0403", "6015", "DK0AB123", True,
     {"uaccess": True, "SYSTEMD_USER_WANTS": None, "SYSTEMD_ALIAS": None}),
    ("1d6b", "0002", "A50285BI", True,
     {"uaccess": False, "SYSTEMD_USER_WANTS": None, "SYSTEMD_ALIAS": None}),
]


def udev_properties(opts, work, vendor, product, serial, opt_in):
    record = os.path.join(work, "device.umockdev")
    with open(record, "w") as f:
        f.write(DEVICE_RECORD.format(vendor=vendor, vendor_short=vendor.lstrip("0"),
                                     product=product, serial=serial))
    rules = [os.path.join(opts.source, "packaging/60-ivadi-serve.rules")]
    if opt_in:
        rules.append(os.path.join(opts.source, "packaging", OPT_IN_RULE))
    # The rules under test in /etc/udev/rules.d, and an empty udev database,
    # in a private mount namespace, so that nothing of the machine's own
    # configuration or state changes or leaks in.
    script = ('mount -t tmpfs ivadi-rules /etc/udev/rules.d && cp "$@" /etc/udev/rules.d/ && '
              'mkdir -p /run/udev && mount -t tmpfs ivadi-udev-db /run/udev && '
              'exec umockdev-run --device %s -- udevadm test %s' % (record, SYSFS_PATH))
    result = run(["unshare", "--mount", "sh", "-c", script, "sh"] + rules)
    if result.returncode != 0 and "ACTION=" not in result.stdout:
        raise Skip("udevadm test cannot run here (status %d): %s" %
                   (result.returncode, (result.stderr or result.stdout).strip()[-300:]))
    properties = {}
    for line in result.stdout.splitlines():
        name, sep, value = line.partition("=")
        if sep and re.fullmatch(r"[A-Z_]+", name):
            properties[name] = value
    return properties


def check_udev(opts, work):
    for tool, package in (("udevadm", "udev"), ("umockdev-run", "umockdev"),
                          ("unshare", "util-linux")):
        need_tool(tool, package)
    if os.geteuid() != 0:
        raise Skip("the rules are tested in a private mount namespace, which needs root")
    with open(os.path.join(opts.source, "packaging", UNIT + ".in"), encoding="utf-8") as f:
        binds_to = re.search(r"^BindsTo=(.*)$", f.read(), re.MULTILINE).group(1)
    for vendor, product, serial, opt_in, wanted in UDEV_CASES:
        case = "%s:%s serial %s, opt-in rule %s" % (vendor, product, serial,
                                                   "on" if opt_in else "off")
        got = udev_properties(opts, work, vendor, product, serial, opt_in)
        tags = got.get("TAGS", "").strip(":").split(":")
        if ("uaccess" in tags) != wanted["uaccess"]:
            fail("%s: TAGS=%s, wanted uaccess %s" % (case, got.get("TAGS"),
                                                    "among them" if wanted["uaccess"] else "not"))
        for name in ("SYSTEMD_USER_WANTS", "SYSTEMD_ALIAS"):
            if name in wanted and got.get(name) != wanted[name]:
                fail("%s: %s=%r, wanted %r" % (case, name, got.get(name), wanted[name]))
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


CHECKS = {"deps": check_deps, "deb_build": check_deb_build, "deb": check_deb,
          "lintian": check_lintian, "deb_rebuild": check_deb_rebuild,
          "deb_install": check_deb_install, "install": check_install,
          "unit": check_unit, "udev": check_udev}


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("mode", choices=sorted(CHECKS))
    for name in ("--build", "--source", "--version", "--udev-rules-dir"):
        parser.add_argument(name, required=True)
    parser.add_argument("--cmake", default="cmake")
    opts = parser.parse_args()
    try:
        with tempfile.TemporaryDirectory(prefix="ivadi-packaging-") as work:
            CHECKS[opts.mode](opts, work)
    except Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    if failures:
        return 1
    print("ok: %s" % opts.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
