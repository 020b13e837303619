#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The real ivadi-serve through a real Linux kernel: in a QEMU guest whose
USB bus carries QEMU's FTDI chip, over usbfs (the usb link) and the kernel's
ftdi_sio driver (the tty link). This test plays the client device at the
chip's serial side.

kernel_test.py SERVER CACHE GROUP runs one group of checks in one boot:
  visits    a whole visit over usb, tty:/dev/ttyUSB0 and usb:SERIAL
  plugging  the adapter pulled out in the middle of a 1 MiB reply, and
            plugged in only after the server has looked for it
Exit status 0 passes, 1 fails, 77 skips (the reason on stdout).

What QEMU's chip does not do as FTDI's do, and the checks allow for: its
latency timer reads 0 after a reset; it sends nothing while the line is idle
(no status packets); it models no latency timer, event character or baud rate.
"""

import os
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import guest as vm  # noqa: E402
import protocol_header as protocol  # noqa: E402
from test_case import run_case  # noqa: E402

CMD_READY, CMD_UNLOCK = protocol.CMD_READY, protocol.CMD_UNLOCK
ANS_READY = bytes([protocol.ANS_READY])
TTY = "/dev/ttyUSB0"
LATENCY = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"
USB_DEVICE = "/sys/bus/usb/devices/1-1"
MIB = 1 << 20


class FarEnd:
    """The client device at the chip's serial side: connected, the adapter
    is plugged in; closed, it is pulled out."""

    def __init__(self, guest, timeout=30):
        self.socket = guest.plug()
        self.timeout = timeout

    def send(self, data):
        self.socket.sendall(bytes(data))

    def receive(self, count):
        data = bytearray()
        deadline = time.monotonic() + self.timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%d of %d bytes came in %d s: %r"
                                     % (len(data), count, self.timeout, bytes(data[:40])))
            self.socket.settimeout(left)
            try:
                chunk = self.socket.recv(min(count - len(data), 1 << 16))
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("the adapter closed after %d of %d bytes" % (len(data), count))
            data += chunk
        return bytes(data)

    def quiet(self, seconds):
        """The bytes that come within seconds (none, if all is well)."""
        self.socket.settimeout(seconds)
        try:
            return self.socket.recv(4096)
        except socket.timeout:
            return b""

    def sync(self, timeout=60):
        """Probes until the server answers: bytes sent before it has set
        the chip up are purged. Gives the number of probes answered."""
        deadline = time.monotonic() + timeout
        answered = 0
        while answered == 0:
            assert time.monotonic() < deadline, "the server answered no probe in %d s" % timeout
            self.send([CMD_READY])
            while True:
                byte = self.quiet(1.0 if answered == 0 else 2.0)
                if not byte:
                    break
                assert byte == ANS_READY * len(byte), "while probing: %r" % byte
                answered += len(byte)
        return answered

    def in_step(self):
        self.send([CMD_READY])
        assert self.receive(1) == ANS_READY
        assert self.quiet(0.3) == b"", "more than the acknowledge"

    def command(self, byte, payload=b""):
        self.send([byte])
        assert self.receive(1) == ANS_READY, "no acknowledge of %02X" % byte
        self.send(payload)

    def close(self):
        self.socket.close()


def field(text, size):
    data = text.encode()
    return data + bytes(size - len(data))


def ready_line(count):
    return protocol.LOG_READY % (CMD_READY, count)


def every_byte_file(size):
    """Each byte value many times over, in a pattern that a shifted or
    dropped byte breaks."""
    return bytes((i ^ (i >> 8) ^ (i >> 16)) & 0xFF for i in range(size))


def served_tree():
    """A folder of one file of every byte value, shared with the guest."""
    root = tempfile.mkdtemp(prefix="ivadi-vm-files-")
    directory = os.path.join(root, "served")
    os.mkdir(directory)
    content = every_byte_file(MIB + 4096)
    with open(os.path.join(directory, "every-byte.bin"), "wb") as f:
        f.write(content)
    return root, directory, directory + "/every-byte.bin", content


def tree_gone(root):
    for folder, dirs, files in os.walk(root, topdown=False):
        for name in files:
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


def server_command(server):
    return "exec %s" % server


def wait_unplugged(guest):
    guest.wait_for("! test -e %s" % USB_DEVICE, 30, "the adapter gone from the bus")


def wait_plugged(guest):
    guest.wait_for("test -e %s/serial && test -e %s" % (USB_DEVICE, TTY), 30,
                   "the adapter on the bus, with %s" % TTY)


# ---- visits ------------------------------------------------------------------------


def visit(far, probes, directory, path, content):
    """Every byte value from the client in command bytes, after stray
    unlocks and in offsets; a listing; the file read in ranges, of every
    byte value, past its end and across the 63448-byte chunks of one
    transfer. Gives the log it must have printed after the banner."""
    expected = "".join(ready_line(i) for i in range(probes))
    commands = bytearray(b for b in range(1, 256)
                         if not protocol.CMD_READY <= b <= protocol.CMD_LOCK_FILE)
    for b in range(256):
        commands += bytes([CMD_UNLOCK, b])
    far.send(commands)
    far.in_step()
    expected += protocol.LOG_UNKNOWN * 250 + protocol.LOG_UNLOCK * 256 + ready_line(probes)

    far.command(protocol.CMD_OPEN_PATH, field(directory, protocol.PATH_FIELD_SIZE))
    far.command(protocol.CMD_READ_ENTRY)
    entry = far.receive(protocol.ENTRY_SIZE)
    name_field = entry[:protocol.ENTRY_PATH_SIZE]
    assert name_field == field(path, protocol.ENTRY_PATH_SIZE), name_field.rstrip(b"\0")
    size, is_dir, zero = struct.unpack_from("<iII", entry, protocol.ENTRY_PATH_SIZE)
    assert (size, is_dir, zero) == (len(content), 0, 0), (size, is_dir, zero)
    far.command(protocol.CMD_READ_ENTRY)
    assert far.receive(protocol.ENTRY_SIZE) == bytes(protocol.ENTRY_SIZE)
    expected += (protocol.LOG_OPEN_PATH % protocol.CMD_OPEN_PATH
                 + protocol.LOG_GOT_PATH % (len(directory), directory)
                 + protocol.LOG_CURRENT_DIR % directory
                 + protocol.LOG_LISTED % (os.path.basename(path), len(content),
                                          protocol.LOG_KIND_FILE)
                 + protocol.LOG_SENDING_ENTRY % path + protocol.LOG_SENDING_NULL)

    far.command(protocol.CMD_SERVE_FILE, field(path, protocol.NAME_FIELD_SIZE))
    far.command(protocol.CMD_LOCK_FILE)
    expected += (protocol.LOG_SERVE_FILE % protocol.CMD_SERVE_FILE
                 + protocol.LOG_OPENED_FILE % path
                 + protocol.LOG_LOCK_FILE % protocol.CMD_LOCK_FILE)
    ranges = [(0, 256), (255, 1), (1, 4095), (100000, 63448 * 2 + 1), (len(content) - 10, 20),
              (len(content), 7)]
    # Offsets whose four bytes take every value in turn; all but the first
    # lie past the end of the file.
    ranges += [((4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24, 3)
               for i in range(64)]
    for offset, size in ranges:
        far.send(struct.pack("<II", offset, size))
        want = (content[offset:offset + size] + bytes(size))[:size]
        got = far.receive(size)
        assert got == want, "range %d+%d differs at byte %d" % (
            offset, size, next(i for i in range(size) if got[i] != want[i]))
        expected += protocol.LOG_READ_FILE % (offset, size)
    far.send(struct.pack("<II", 0, 0))
    far.in_step()
    return expected + protocol.LOG_UNLOCK_FILE % protocol.CMD_LOCK_FILE + ready_line(probes + 1)


def idle_cpu_share(guest, pid, seconds=2):
    """The share of a CPU that the server takes while it waits for the
    client, on a chip that sends nothing while idle: it must sleep."""
    def cpu():
        fields = guest.check("cat /proc/%d/stat; cat /proc/uptime" % pid).split("\n")
        ticks = fields[0].rsplit(")", 1)[1].split()
        return (int(ticks[11]) + int(ticks[12])) / 100.0, float(fields[1].split()[0])

    used, at = cpu()
    time.sleep(seconds)
    used_after, at_after = cpu()
    share = (used_after - used) / (at_after - at)
    assert share < 0.5, "the server takes %.0f%% of a CPU while idle" % (share * 100)
    return share


def link_usb(guest):
    return "usb"


def link_tty(guest):
    return "tty:" + TTY


def link_serial(guest):
    serial = guest.check("cat %s/serial" % USB_DEVICE).strip()
    # QEMU names its chip after the controller's PCI address and the port.
    assert ":" in serial, "QEMU's serial number %r holds no colon" % serial
    return "usb:" + serial


def usb_open(guest):
    """libusb has the chip: the kernel's serial driver let go of it."""
    guest.wait_for("! test -e %s" % TTY, 30, "%s gone while the usb link has the chip" % TTY)


def tty_open(guest):
    """The tty link asked the driver for low latency, which shows as the
    latency timer's 1 ms."""
    guest.wait_for("test \"$(cat %s)\" = 1" % LATENCY, 30,
                   "the latency timer at 1 while the server runs")


# name, the IVADI_LINK value, what shows in the guest that the link has the chip
VISITS = [
    ("usb", link_usb, usb_open),
    ("tty", link_tty, tty_open),
    ("serial", link_serial, usb_open),
]


def group_visits(guest, server, tree):
    _, directory, path, content = tree
    for name, link_of, opened in VISITS:
        started = time.monotonic()
        far = FarEnd(guest)
        wait_plugged(guest)
        link = link_of(guest)
        before = guest.check("cat %s" % LATENCY).strip()
        job = guest.start(server_command(server), {"IVADI_LINK": link})
        opened(guest)
        probes = far.sync()
        idle = idle_cpu_share(guest, job.pid)
        expected = visit(far, probes, directory, path, content)
        if name == "tty":
            # The driver reads the chip's timer when it binds: QEMU's keeps
            # what the last link set, 0 after QEMU's reset, never FTDI's 16.
            assert before != "1", "the latency timer was at 1 before the server ran"
            assert guest.check("cat %s" % LATENCY).strip() == "1"
        far.close()  # pulls the adapter out
        status = job.wait(60)
        out, err = job.stdout(), job.stderr()
        banner = protocol.LOG_BANNER % out.split(" ", 1)[1].split("\n", 1)[0]
        assert out.startswith(banner), repr(out[:100])
        log = out[len(banner):]
        assert status == 255, "%s: status %d; log ends %r; stderr %r" % (
            name, status, log[-300:], err)
        assert err == "", "%s: stderr %r" % (name, err)
        tail = protocol.VERER_READ_ERROR + protocol.VERER_FAREWELL
        at = first_difference(log, expected + tail)
        assert log == expected + tail, "%s: log differs at %d: %r against %r" % (
            name, at, log[at:at + 200], (expected + tail)[at:at + 200])
        wait_unplugged(guest)
        vm.log("%s (IVADI_LINK=%s): visit served in %.1f s, %d startup probes; latency timer %s"
               " before; idle: %.0f%% of a CPU" % (name, link, time.monotonic() - started, probes,
                                                   before, idle * 100))


def first_difference(a, b):
    return next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))


# ---- plugging ----------------------------------------------------------------------


def unplug_mid_reply(guest, server, tree, link, opened):
    """The adapter pulled out while a 1 MiB reply crosses: the write fails,
    the log has the read line, the write error and the farewell, status 255."""
    _, directory, path, content = tree
    far = FarEnd(guest)
    wait_plugged(guest)
    job = guest.start(server_command(server), {"IVADI_LINK": link})
    opened(guest)
    probes = far.sync()
    far.command(protocol.CMD_SERVE_FILE, field(path, protocol.NAME_FIELD_SIZE))
    far.command(protocol.CMD_LOCK_FILE)
    far.send(struct.pack("<II", 0, MIB))
    part = far.receive(200000)
    assert part == content[:len(part)]
    far.close()
    status = job.wait(60)  # no hang
    out, err = job.stdout(), job.stderr()
    expected = ("".join(ready_line(i) for i in range(probes))
                + protocol.LOG_SERVE_FILE % protocol.CMD_SERVE_FILE
                + protocol.LOG_OPENED_FILE % path
                + protocol.LOG_LOCK_FILE % protocol.CMD_LOCK_FILE
                + protocol.LOG_READ_FILE % (0, MIB)
                + protocol.VERER_WRITE_ERROR + protocol.VERER_FAREWELL)
    assert status == 255, "%s: status %d, log %r, stderr %r" % (link, status, out[-300:], err)
    assert out.endswith(expected), "%s: log %r" % (link, out[-400:])
    assert err == "", "%s: stderr %r" % (link, err)
    wait_unplugged(guest)
    vm.log("%s: pulled out mid-reply: status 255, the write error and the farewell" % link)


def plugged_late(guest, server, link, message, why):
    """A server that looks before the adapter is plugged in ends at once
    with the no-device line and status 0; plugged in then, the adapter is
    served by the next start."""
    job = guest.start(server_command(server), {"IVADI_LINK": link})
    status = job.wait(60)
    far = FarEnd(guest)
    out, err = job.stdout(), job.stderr()
    assert status == 0, "%s: status %d, log %r" % (link, status, out)
    assert out.endswith("\n" + message) and out.count("\n") == 1, "%s: log %r" % (link, out)
    assert err == why, "%s: stderr %r" % (link, err)
    wait_plugged(guest)
    again = guest.start(server_command(server), {"IVADI_LINK": link})
    probes = far.sync()
    far.close()
    assert again.wait(60) == 255
    assert ready_line(probes - 1) in again.stdout()
    wait_unplugged(guest)
    vm.log("%s: started before the plug: %r and status 0; served once started again"
           % (link, out.split("\n", 1)[1]))


def group_plugging(guest, server, tree):
    for link, opened in [("usb", usb_open), ("tty:" + TTY, tty_open)]:
        unplug_mid_reply(guest, server, tree, link, opened)
    no_tty = protocol.ADAPTER_LIBRARY_TRANSPORT_FAILED % ("tty:" + TTY, "cannot open", os.strerror(2))
    for link, message, why in [("usb", protocol.VERER_NO_DEVICE, ""),
                               ("tty:" + TTY, protocol.VERER_NO_DEVICE, no_tty)]:
        plugged_late(guest, server, link, message, why)


GROUPS = {"visits": group_visits, "plugging": group_plugging}


def run_group(server, cache, name):
    vm.qemu_usable()
    kernel, initramfs = vm.prepare(cache)
    tree = served_tree()
    try:
        shares = ["/usr", os.path.dirname(os.path.dirname(server)), tree[0]]
        with vm.Guest(kernel, initramfs, shares) as guest:
            GROUPS[name](guest, server, tree)
    finally:
        tree_gone(tree[0])


def main():
    server, cache, name = sys.argv[1], sys.argv[2], sys.argv[3]
    return run_case(name, lambda: run_group(server, cache, name))


if __name__ == "__main__":
    sys.exit(main())
