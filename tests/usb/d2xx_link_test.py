#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The real ivadi-serve's d2xx link through the emulated FT232R: the server
loads the fake driver library whose far end is the chip through libftdi1
(usb_rig/, built as usb_rig/d2xx_over_libftdi/libftd2xx.so in the build) and
serves a whole visit.

d2xx_link_test.py SERVER CHIP_LIBRARY_FOLDER [CASE]: the case visit (the
default) or refused; exit status 0 passes, 1 fails, 77 skips.
"""

import os
import re
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import protocol_header as protocol  # noqa: E402
from test_case import run_case  # noqa: E402
from usb_rig import rig  # noqa: E402


def visit(server, library_folder):
    """On each FTDI chip of the emulator's (the FT232R, an FT-X, an FT2232H
    and an FT232H, the last two with 512-byte packets), a whole visit as
    over the usb link."""
    emulator = rig.load_emulator()
    for kind in emulator.CHIPS:
        visit_on(emulator, kind, server, library_folder)
        print("%s: a whole visit" % kind)


def visit_on(emulator, kind, server, library_folder):
    """Probes, lists, serves ranges of a file and ends on a failed read, as
    over the usb link."""
    with tempfile.TemporaryDirectory() as root:
        directory, big = rig.make_files(root)
        chip, process = rig.start_served(emulator, server, d2xx_library=library_folder,
                                         chip=kind)
        configured = list(chip.vendor_requests)
        client = rig.Client(chip)
        client.command(rig.CMD_READY)
        client.command(rig.CMD_OPEN_PATH, client.field(directory, 4096))
        listed = sorted(client.entries())
        client.command(rig.CMD_SERVE_FILE, client.field(directory + "/big.bin", 1024))
        client.command(rig.CMD_LOCK_FILE)
        ranges = [(0, 10), (1000, 100000), (len(big) - 10, 16)]
        replies = [client.read_range(offset, size) for offset, size in ranges]
        chip.send(struct.pack("<II", 0, 0))  # unlocks
        client.command(rig.CMD_READY)
        status, out, err = rig.end_served(chip, process)

    # After libftdi's own open, the driver's 16 ms; reset, both flushes, then
    # the link's latency timer and event character.
    latency, event, error = (emulator.SIO_SET_LATENCY_TIMER, SIO_SET_EVENT_CHAR,
                             SIO_SET_ERROR_CHAR)
    configured = configured[configured.index((latency, 16)):]
    assert configured[:4] == [(latency, 16), (0, 0), (0, emulator.TCIFLUSH),
                              (0, emulator.TCOFLUSH)], (kind, configured)
    assert configured[4:] == [(latency, 2), (event, EVENT_CHAR_ON), (error, 0)], \
        (kind, configured)
    assert [name for name, _, _ in listed] == sorted(
        directory + "/" + name for name in ["small.txt", ".hidden", "big.bin", "sub"]), \
        (kind, listed)
    for (offset, size), reply in zip(ranges, replies):
        assert reply == (big[offset:offset + size] + bytes(size))[:size], (kind, offset, size)
    assert status == 255, (kind, status)
    assert out.endswith(protocol.VERER_READ_ERROR + protocol.VERER_FAREWELL), \
        (kind, repr(out[-200:]))
    assert err == "", (kind, repr(err))
    rig.in_order(out, [rig.ready_line(0), protocol.LOG_CURRENT_DIR % directory,
                       protocol.LOG_OPENED_FILE % (directory + "/big.bin"),
                       protocol.LOG_READ_FILE % (1000, 100000), rig.ready_line(1)])


SIO_SET_EVENT_CHAR, SIO_SET_ERROR_CHAR = 6, 7
EVENT_CHAR_ON = 0x100  # the character 0, enabled


def refused(server, library_folder):
    """A chip that stalls the event character from its second request on
    (the repeated probe's): the driver library's failure said once on
    stderr, no further request, and the session serves a whole visit."""
    emulator = rig.load_emulator()
    with tempfile.TemporaryDirectory() as root:
        directory, big = rig.make_files(root)
        chip, process = rig.start_served(emulator, server, d2xx_library=library_folder,
                                         refuse_requests={SIO_SET_EVENT_CHAR: 2})
        try:
            client = rig.Client(chip)
            for _ in range(3):
                client.command(rig.CMD_READY)
            client.command(rig.CMD_OPEN_PATH, client.field(directory, 4096))
            listed = sorted(path for path, _, _ in client.entries())
            client.command(rig.CMD_SERVE_FILE, client.field(directory + "/big.bin", 1024))
            client.command(rig.CMD_LOCK_FILE)
            reply = client.read_range(1000, 5000)
            chip.send(struct.pack("<II", 0, 0))  # unlocks
            client.command(rig.CMD_READY)
            stalled = list(chip.refused)
        finally:
            status, out, err = rig.end_served(chip, process)
    assert stalled == [(SIO_SET_EVENT_CHAR, 0x100 | protocol.CMD_READY)], stalled
    assert listed == sorted(directory + "/" + name for name in
                            ["small.txt", ".hidden", "big.bin", "sub"]), listed
    assert reply == big[1000:6000]
    assert status == 255, (status, out[-300:])
    assert out.endswith(protocol.VERER_READ_ERROR + protocol.VERER_FAREWELL), repr(out[-200:])
    said = re.escape(protocol.D2XX_EXTRA_FAILED).replace("%u", r"\d+")
    assert re.fullmatch(said % (r"\S+", "FT_SetChars"), err), repr(err)
    rig.in_order(out, [rig.ready_line(2), protocol.LOG_CURRENT_DIR % directory,
                       protocol.LOG_READ_FILE % (1000, 5000), rig.ready_line(3)])


CASES = {"visit": visit, "refused": refused}


def main():
    server, library_folder = sys.argv[1], sys.argv[2]
    name = sys.argv[3] if len(sys.argv) > 3 else "visit"
    return run_case(name, lambda: CASES[name](server, library_folder))


if __name__ == "__main__":
    sys.exit(main())
