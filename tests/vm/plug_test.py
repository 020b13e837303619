#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Plug-and-serve, live: a QEMU guest that boots systemd and udev on the
host's own system, with this build installed into it as `make install`
installs it (cmake --install of the build, the udev rule in /etc), the
opt-in autostart rule switched on as the README says, and QEMU's FTDI chip
as the adapter, whose far end this test plays.

plug_test.py SERVER CACHE UNIT runs the checks for one unit of the table:
plugging the adapter in starts the unit, which serves a visit; pulling it
out stops it; plugging it in again serves again; a server that ends with
status 1 or 255 is started again within the start limit; the read lines
reach the journal whole. Exit status 0 passes, 1 fails, 77 skips.
"""

import os
import pwd
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import guest as vm  # noqa: E402
import kernel_test as kt  # noqa: E402
import protocol_header as protocol  # noqa: E402
from test_case import Skip, run_case  # noqa: E402

SERIAL = "IVA00001"  # of letters and digits, as FTDI programs them
USER = "ivadi-test"
USB_DEVICE = kt.USB_DEVICE


def free_uid():
    taken = {entry.pw_uid for entry in pwd.getpwall()}
    return next(uid for uid in range(1100, 60000) if uid not in taken)


AGENT_UNIT = """[Unit]
Description=The test's agent
After=basic.target
[Service]
ExecStart=/bin/sh %s
"""
TARGET = """[Unit]
Description=The ivadi-serve test guest
Requires=basic.target
After=basic.target
Wants=ivadi-agent.service systemd-logind.service systemd-user-sessions.service
AllowIsolate=yes
"""
# The user's service manager is started through PAM; nothing more is asked.
PAM_SYSTEMD_USER = """account required pam_permit.so
session required pam_permit.so
session optional pam_systemd.so
"""
# From the README: access for a group, on a machine where no one is at the seat.
GROUP_RULE = 'SUBSYSTEM=="usb", ATTR{idVendor}=="0403", MODE="0660", GROUP="plugdev"'


def guest_setup(uid):
    """A user who lingers (logind starts their service manager at boot) and
    is in plugdev, which the group rule gives the adapter. The boot's
    cleaning of /tmp is masked: it would walk the host's /tmp over 9p for
    half a minute and hide the served files there."""
    return ("useradd --uid %d --create-home --groups plugdev,dialout %s\n"
            "mkdir -p /var/lib/systemd/linger\ntouch /var/lib/systemd/linger/%s\n"
            "for unit in systemd-tmpfiles-setup.service systemd-tmpfiles-clean.timer; do\n"
            "    ln -sf /dev/null /etc/systemd/system/$unit\n"
            "done\n" % (uid, USER, USER))


def install(guest, build):
    """The build installed as make install installs it, under /usr/local;
    gives the paths installed (the install's manifest)."""
    guest.check("cmake --install %s --prefix /usr/local >/dev/null" % build, 300)
    return guest.check("cat %s/install_manifest.txt" % build).split()


def installed(paths, name):
    found = [path for path in paths if path.endswith("/" + name)]
    if not found:
        raise Skip("this build installs no %s" % name)
    return found[0]


def switch_on(guest, paths, *rules):
    """The udev rules of make install in /etc, where a local install put
    its rule, and the opt-in rule's link, as the README says."""
    for rule in rules:
        guest.check("ln -sf %s /etc/udev/rules.d/" % installed(paths, rule))
    guest.check("udevadm control --reload")


def sanitizer_drop_in(guest, build, folder):
    """A sanitizer build's leak check cannot stop the server's threads
    inside the unit's system-call filter (no ptrace) and would end every
    server with status 1: that build's units run without it."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        if "IVADI_SANITIZE:BOOL=ON" not in f.read():
            return
    guest.check("mkdir -p %s && printf '[Service]\\nEnvironment=ASAN_OPTIONS=detect_leaks=0\\n'"
                " >%s/sanitizer.conf" % (folder, folder))


class UserUnit:
    """ivadi-serve@SERIAL.service in the service manager of a lingering
    user, who has the adapter through a group (as the README says for a
    machine where no one is at the seat); it serves the test's folder."""
    name = "user"
    unit = "ivadi-serve@%s.service" % SERIAL
    systemctl = "systemctl --user --machine=%s@.host" % USER
    journal_field = "_SYSTEMD_USER_UNIT"  # the server's lines
    manager_field = "USER_UNIT"  # the service manager's about it

    def __init__(self, uid):
        self.uid = uid

    @staticmethod
    def check_view(far, directory):
        return []  # the user's server sees what the user may read

    @staticmethod
    def available(build):
        pass

    def install(self, guest, build, tree):
        guest.wait_for("test -S /run/user/%d/systemd/private" % self.uid, 120,
                       "the lingering user's service manager up")
        paths = install(guest, build)
        installed(paths, "ivadi-serve@.service")
        guest.check("echo '%s' >/etc/udev/rules.d/61-ivadi-group.rules" % GROUP_RULE)
        switch_on(guest, paths, "60-ivadi-serve.rules", "70-ivadi-serve-autostart.rules")
        sanitizer_drop_in(guest, build, "/etc/systemd/user/ivadi-serve@.service.d")
        guest.check("%s daemon-reload" % self.systemctl)
        _, directory, path, _ = tree
        return directory, path


def listed_names(far, directory):
    """The bare names of a directory's listing, as the device sees them."""
    far.command(protocol.CMD_OPEN_PATH, kt.field(directory, protocol.PATH_FIELD_SIZE))
    names = []
    while True:
        far.command(protocol.CMD_READ_ENTRY)
        entry = far.receive(protocol.ENTRY_SIZE)
        if entry == bytes(protocol.ENTRY_SIZE):
            return sorted(names)
        path = entry[:protocol.ENTRY_PATH_SIZE].split(b"\0", 1)[0].decode(errors="replace")
        names.append(path.rsplit("/", 1)[-1])


class SystemUnit:
    """The system service ivadi-serve@SERIAL.service, for a machine where
    no one is logged in: it serves /srv/ivadi."""
    name = "system"
    unit = "ivadi-serve@%s.service" % SERIAL
    systemctl = "systemctl"
    journal_field = "_SYSTEMD_UNIT"
    manager_field = "UNIT"

    def __init__(self, uid):
        pass

    @staticmethod
    def check_view(far, directory):
        """The service sees its folder at its real path and hides the rest
        of /srv, the home folders, /root and the system's secrets."""
        top, srv, etc = listed_names(far, "/"), listed_names(far, "/srv"), listed_names(far, "/etc")
        assert srv == [os.path.basename(directory)], srv
        assert not {"root", "home"} & set(top), top
        assert not {"passwd", "shadow", "ssh", "sudoers"} & set(etc), etc
        return ["the service's view: / holds %s; /srv %s; /etc %s" % (top, srv, etc)]

    @staticmethod
    def available(build):
        with open(os.path.join(build, "cmake_install.cmake")) as f:
            if "/systemd/system" not in f.read():
                raise Skip("this build installs no system unit")

    def install(self, guest, build, tree):
        paths = install(guest, build)
        _, _, path, _ = tree
        directory = "/srv/ivadi"
        guest.check("systemd-sysusers && mkdir -p %s && cp %s %s/" % (directory, path, directory))
        switch_on(guest, paths, "60-ivadi-serve.rules", "70-ivadi-serve-system.rules")
        sanitizer_drop_in(guest, build, "/etc/systemd/system/ivadi-serve@.service.d")
        guest.check("systemctl daemon-reload")
        return directory, directory + "/" + os.path.basename(path)


UNITS = {unit.name: unit for unit in [UserUnit, SystemUnit]}


def show(guest, unit, properties):
    text = guest.check("%s show %s -p %s" % (unit.systemctl, unit.unit, ",".join(properties)))
    values = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    return values


def wait_state(guest, unit, states, timeout=60, what=""):
    deadline = time.monotonic() + timeout
    while True:
        values = show(guest, unit, ["ActiveState", "SubState", "NRestarts", "MainPID"])
        if values["ActiveState"] in states:
            return values
        if time.monotonic() > deadline:
            raise AssertionError("%s %s: %s, not %s%s\njournal:\n%s" % (
                unit.name, unit.unit, values, states, what, journal_text(guest, unit)))
        time.sleep(0.2)


def journal_text(guest, unit):
    status, out, err = guest.run("journalctl --no-pager -o cat %s=%s; journalctl --no-pager"
                                 " -n 30 -o short-monotonic" % (unit.journal_field, unit.unit))
    return out[-3000:] + err[-500:]


def messages(guest, unit):
    """The server's lines in the journal, one message each."""
    out = guest.check("journalctl --no-pager -o cat %s=%s _COMM=ivadi-serve"
                      % (unit.journal_field, unit.unit))
    return out.split("\n")


def served(guest, unit, far, what):
    """The unit is active and its server answers; gives its state."""
    values = wait_state(guest, unit, ["active"], 60, " (%s)" % what)
    far.sync()
    far.in_step()
    return values


def device_times(guest, unit):
    """When the adapter's device unit last came up and went down."""
    text = guest.check("%s show dev-ivadi-%s.device -p ActiveEnterTimestampMonotonic"
                       " -p InactiveEnterTimestampMonotonic" % (unit.systemctl, SERIAL))
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def reset_adapter(guest):
    """A USB reset from outside: the kernel takes the adapter from the
    server's usbfs claim, so that its next transfer fails, and the device
    stays plugged in."""
    guest.check("python3 -c 'import fcntl, os; fd = os.open(\"/dev/bus/usb/%%03d/%%03d\" %% ("
                "int(open(\"%s/busnum\").read()), int(open(\"%s/devnum\").read())), os.O_WRONLY);"
                " fcntl.ioctl(fd, 0x5514, 0)'" % (USB_DEVICE, USB_DEVICE))


def plug_and_serve(guest, unit, directory, path, content):
    steps = []
    values = show(guest, unit, ["ActiveState"])
    assert values["ActiveState"] == "inactive", values

    # Plugged in: udev starts the unit, which serves a visit.
    far = kt.FarEnd(guest)
    started = time.monotonic()
    values = wait_state(guest, unit, ["active"], 60, " after the plug")
    steps.append("plugged in: %s in %.1f s" % (values["ActiveState"], time.monotonic() - started))
    probes = far.sync()
    expected = kt.visit(far, probes, directory, path, content)

    # Pulled out: the server's read fails, and the unit stops, bound to the
    # device, instead of starting the server again.
    far.close()
    values = wait_state(guest, unit, ["inactive", "failed"], 60, " after the unplug")
    time.sleep(3)
    later = show(guest, unit, ["ActiveState", "NRestarts"])
    assert later["ActiveState"] in ("inactive", "failed"), later
    steps.append("pulled out: %s, %s restarts" % (later["ActiveState"], later["NRestarts"]))
    # Nothing else is started by the unplug's events, whose device has gone.
    others = guest.check("%s list-units --all --plain --no-legend 'ivadi-serve@*' 'dev-ivadi-*'"
                         % unit.systemctl)
    others = [line.split()[0] for line in others.splitlines()
              if line.split() and SERIAL not in line.split()[0]]
    assert others == [], "units of the unplug: %r" % others
    lines = messages(guest, unit)
    # Each line is one message, the read lines too, which end in a line feed
    # there (the journal drops the blanks that end a line).
    for line in expected.replace("\r", "\n").split("\n")[:-1]:
        line = line.rstrip(" ")
        assert line in lines, "not one journal message: %r\njournal ends: %r" % (
            line, "\n".join(lines)[-1500:])
    reads = [line for line in lines if line.startswith("Read File:")]
    assert len(reads) == 70, reads

    # Plugged in again: served again.
    far = kt.FarEnd(guest)
    values = served(guest, unit, far, "plugged in again")
    restarts = int(values["NRestarts"])
    steps.append("plugged in again: served")
    steps += unit.check_view(far, directory)

    # Status 1, a directory that cannot be opened: started again.
    far.command(protocol.CMD_OPEN_PATH, kt.field(directory + "/missing", protocol.PATH_FIELD_SIZE))
    values = started_again(guest, unit, values["MainPID"])
    assert int(values["NRestarts"]) == restarts + 1, values
    served(guest, unit, far, "after status 1")
    steps.append("status 1: started again (restart %s)" % values["NRestarts"])

    # Status 255, a failed transfer with the adapter still plugged in. The
    # reset also makes udev tell of the device again, which may start the
    # server anew rather than through the restart.
    # The device unit, to which the unit is bound, stays up all through the
    # reset's events: were it to go down and up again, the unit's stop would
    # race the next start, and lose it now and then.
    device = device_times(guest, unit)
    reset_adapter(guest)
    values = started_again(guest, unit, values["MainPID"])
    served(guest, unit, far, "after status 255")
    after = device_times(guest, unit)
    assert after == device, "the device unit went down in the reset: %s, then %s\njournal:\n%s" % (
        device, after, journal_text(guest, unit))
    steps.append("status 255: started again (restarts %s)" % values["NRestarts"])
    ends = guest.check("journalctl --no-pager -o cat %s=%s | grep -e 'status=' || true"
                       % (unit.manager_field, unit.unit))
    far.close()
    wait_state(guest, unit, ["inactive", "failed"], 60, " after the last unplug")
    for status in ["status=1/FAILURE", "status=255/EXCEPTION"]:
        assert status in ends, "the manager logged no %s: %r" % (status, ends)
    return steps


def started_again(guest, unit, pid, timeout=60):
    """Waits for another server of the unit to run; gives the unit's state."""
    deadline = time.monotonic() + timeout
    while True:
        values = show(guest, unit, ["ActiveState", "NRestarts", "MainPID"])
        if values["ActiveState"] == "active" and values["MainPID"] not in ("0", pid):
            return values
        if time.monotonic() > deadline:
            raise AssertionError("%s: not started again: %s\njournal:\n%s"
                                 % (unit.unit, values, journal_text(guest, unit)))
        time.sleep(0.2)


def run_unit(server, cache, name):
    build = os.path.dirname(os.path.dirname(server))
    vm.qemu_usable()
    kernel, initramfs = vm.prepare(cache)
    tree = kt.served_tree()
    try:
        for folder, _, _ in os.walk(tree[0]):
            os.chmod(folder, 0o755)
        uid = free_uid()
        UNITS[name].available(build)
        unit = UNITS[name](uid)
        files = {
            "/etc/systemd/system/ivadi-test.target": (0o644, TARGET.encode()),
            "/etc/systemd/system/ivadi-agent.service":
                (0o644, (AGENT_UNIT % os.path.join(HERE, "agent.sh")).encode()),
            "/etc/pam.d/systemd-user": (0o644, PAM_SYSTEMD_USER.encode()),
            "/etc/fstab": (0o644, b""),
        }
        started = time.monotonic()
        with vm.Guest(kernel, initramfs, serial=SERIAL, memory=1024, root_files=files,
                      setup=guest_setup(uid), boot_timeout=240) as guest:
            directory, path = unit.install(guest, build, tree)
            vm.log("%s: systemd guest up and installed in %.1f s"
                   % (name, time.monotonic() - started))
            try:
                for step in plug_and_serve(guest, unit, directory, path, tree[3]):
                    vm.log("%s: %s" % (name, step))
            except Exception:
                vm.log("the journal:\n" + journal_text(guest, unit))
                raise
    finally:
        kt.tree_gone(tree[0])


def main():
    server, cache, name = sys.argv[1], sys.argv[2], sys.argv[3]
    return run_case(name, lambda: run_unit(server, cache, name))

if __name__ == "__main__":
    sys.exit(main())
