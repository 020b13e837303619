#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The real ivadi-serve over the real libusb and libftdi1, end to end.

usb_link_test.py SERVER CASE runs one case; exit status 0 passes, 1 fails,
77 skips (with the reason on stdout). The emulated cases put an FT232R at
the kernel's USB interface with umockdev (usb_rig/ft232r_emulator.py) and
play the client at the far end of its serial side.
"""

import errno
import glob
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
import protocol_header as protocol  # noqa: E402
from test_case import Skip, run_case  # noqa: E402
from usb_rig.rig import (  # noqa: E402
    ANS_READY, CMD_LOCK_FILE, CMD_OPEN_PATH, CMD_READ_ENTRY, CMD_READY, CMD_SERVE_FILE,
    ENTRY_SIZE, SERIAL, Client, end_served, finish, in_order, load_emulator, make_files,
    ready_line, server_environment, served, start_server, start_served)

BANNER = re.compile(re.escape(protocol.LOG_BANNER).replace("%s", r"\S+"))
NO_DEVICE = protocol.VERER_NO_DEVICE
FAREWELL = protocol.VERER_FAREWELL


def check_no_device(status, out, err, why=""):
    assert status == 0, "exit status %d" % status
    assert BANNER.fullmatch(out[: -len(NO_DEVICE)]) and out.endswith(NO_DEVICE), repr(out)
    assert err == why, repr(err)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def case_session(server):
    """Configures the chip, answers probes, waits idle, lists, serves, and
    ends on a failed read."""
    emulator = load_emulator()
    with tempfile.TemporaryDirectory() as root:
        directory, big = make_files(root)
        with served(emulator, server) as session:
            chip, process = session.chip, session.process
            # Reset, receive then transmit flushed, latency timer at 2 ms,
            # event character 0 (enabled).
            requests = chip.vendor_requests
            assert requests[-5:] == [(0, 0), (0, emulator.TCIFLUSH),
                                     (0, emulator.TCOFLUSH), (9, 2), (6, 0x100)], requests
            client = Client(chip)
            for _ in range(3):
                client.command(CMD_READY)

            # Idle: the server waits in USB reads without spinning a core.
            before, packets = cpu_seconds(process.pid), chip.status_only
            time.sleep(2)
            used = cpu_seconds(process.pid) - before
            assert chip.status_only > packets, "no reads while idle"
            print("idle 2 s: %.2f s of CPU, %d status-only packets"
                  % (used, chip.status_only - packets))
            assert used < 1.0, "%.2f s of CPU in a 2 s idle wait: it spins" % used

            # The 4096-byte path crosses in many 64-byte IN packets.
            client.command(CMD_OPEN_PATH, client.field(directory, 4096))
            listed = sorted(client.entries())
            expected = sorted([
                (directory + "/small.txt", 10, 0),
                (directory + "/.hidden", 1, 0),
                (directory + "/big.bin", len(big), 0),
                (directory + "/sub", os.stat(directory + "/sub").st_size, 1),
            ])
            assert listed == expected, listed
            assert client.entries() == []  # stays at the end

            client.command(CMD_SERVE_FILE, client.field(directory + "/big.bin", 1024))
            client.command(CMD_LOCK_FILE)
            ranges = [(0, 10), (len(big) - 10, 16), (1000, 100000), (len(big), 5)]
            for offset, size in ranges:
                want = (big[offset:offset + size] + bytes(size))[:size]
                assert client.read_range(offset, size) == want, (offset, size)
            chip.send(struct.pack("<II", 0, 0))  # unlocks
            client.command(CMD_READY)
            assert chip.pending_output() == b""
        status, out, err = session.ended
        # A failed USB read ends the server with -1, closing the adapter.
        assert status == 255, status
        assert out.endswith(protocol.VERER_READ_ERROR + FAREWELL), repr(out[-200:])
        assert err == "", repr(err)
        in_order(out, [
            ready_line(0), ready_line(2),
            protocol.LOG_OPEN_PATH % protocol.CMD_OPEN_PATH,
            protocol.LOG_GOT_PATH % (len(directory), directory),
            protocol.LOG_CURRENT_DIR % directory,
            protocol.LOG_SENDING_NULL, protocol.LOG_SENDING_NULL,
            protocol.LOG_SERVE_FILE % protocol.CMD_SERVE_FILE,
            protocol.LOG_OPENED_FILE % (directory + "/big.bin"),
            protocol.LOG_LOCK_FILE % protocol.CMD_LOCK_FILE,
            protocol.LOG_READ_FILE % (0, 10),
            protocol.LOG_READ_FILE % (1000, 100000),
            protocol.LOG_UNLOCK_FILE % protocol.CMD_LOCK_FILE, ready_line(3),
        ])
        sub_size = os.stat(directory + "/sub").st_size
        for line in [protocol.LOG_LISTED % ("small.txt", 10, protocol.LOG_KIND_FILE),
                     protocol.LOG_LISTED % ("sub", sub_size, protocol.LOG_KIND_DIR),
                     protocol.LOG_SENDING_ENTRY % (directory + "/big.bin")]:
            assert line in out, line


def visit(chip, directory, big):
    """A whole visit as the client makes it: probes, a listing, ranges of a
    file (one over many packets and transfers), the unlock and a probe.
    Gives the listing and the replies; the server is left waiting."""
    client = Client(chip)
    for _ in range(3):
        client.command(CMD_READY)
    client.command(CMD_OPEN_PATH, client.field(directory, 4096))
    listed = sorted(client.entries())
    client.command(CMD_SERVE_FILE, client.field(directory + "/big.bin", 1024))
    client.command(CMD_LOCK_FILE)
    ranges = [(0, 10), (1000, 100000), (len(big) - 10, 16), (511, 1025)]
    replies = [(offset, size, client.read_range(offset, size)) for offset, size in ranges]
    chip.send(struct.pack("<II", 0, 0))  # unlocks
    client.command(CMD_READY)
    return listed, replies


def check_visit(what, directory, big, listed, replies, status, out, err):
    names = sorted(directory + "/" + name for name in ["small.txt", ".hidden", "big.bin", "sub"])
    assert [path for path, _, _ in listed] == names, (what, listed)
    for offset, size, reply in replies:
        assert reply == (big[offset:offset + size] + bytes(size))[:size], (what, offset, size)
    assert status == 255, (what, status, out[-300:])
    assert out.endswith(protocol.VERER_READ_ERROR + FAREWELL), (what, out[-200:])
    assert err == "", (what, err)
    in_order(out, [ready_line(0), ready_line(2), protocol.LOG_CURRENT_DIR % directory,
                   protocol.LOG_OPENED_FILE % (directory + "/big.bin"),
                   protocol.LOG_READ_FILE % (1000, 100000), ready_line(3)])


def case_chips(server):
    """A whole visit on each FTDI chip that the link drives: the FT232R, an
    FT-X, an FT2232H (its interface A) and an FT232H, the last two at high
    speed with 512-byte packets, each starting with the status bytes."""
    emulator = load_emulator()
    with tempfile.TemporaryDirectory() as root:
        directory, big = make_files(root)
        for kind in emulator.CHIPS:
            chip, process = start_served(emulator, server, chip=kind)
            try:
                listed, replies = visit(chip, directory, big)
                ports = set(chip.vendor_ports)
            finally:
                status, out, err = end_served(chip, process)
            check_visit(kind, directory, big, listed, replies, status, out, err)
            assert ports == {1}, (kind, ports)  # the chip's settings on interface A
            print("%s: a whole visit" % kind)


def case_transfers(server):
    """Each library write leaves as one bulk transfer: a 65536-byte reply
    as two (63448 and 2088 bytes), one read-entry exchange as one. Once with
    bulk scatter-gather (one URB a transfer), once without it (16 KiB URBs
    queued together) and under the frame timing model."""
    emulator = load_emulator()
    with tempfile.TemporaryDirectory() as root:
        directory, big = make_files(root)
        for options, most_transfers, most_urbs in [
                ({"scatter_gather": True}, 2, 2),
                ({"scatter_gather": False, "timing": True}, 2, 6)]:
            chip, process = start_served(emulator, server, **options)
            client = Client(chip)
            client.command(CMD_OPEN_PATH, client.field(directory, 4096))
            before = (chip.out_transfers, chip.out_urbs)
            client.chip.send(CMD_READ_ENTRY)
            reply = chip.receive(1 + ENTRY_SIZE)
            assert reply[:1] == ANS_READY and reply[1:].startswith(directory.encode()), reply[:80]
            entry = (chip.out_transfers - before[0], chip.out_urbs - before[1])
            assert entry == (1, 1), (options, entry)

            client.command(CMD_SERVE_FILE, client.field(directory + "/big.bin", 1024))
            client.command(CMD_LOCK_FILE)
            before = (chip.out_transfers, chip.out_urbs)
            assert client.read_range(1000, 65536) == big[1000:1000 + 65536]
            transfers, urbs = chip.out_transfers - before[0], chip.out_urbs - before[1]
            print("%r: 65536-byte reply in %d transfers, %d URBs" % (options, transfers, urbs))
            assert transfers <= most_transfers and urbs <= most_urbs, (options, transfers, urbs)
            status, out, _ = end_served(chip, process)
            assert status == 255, (status, out[-300:])

def delivered(chip, timeout=20):
    """Waits until the host has taken every byte the client sent."""
    chip.wait_taken(timeout)


def case_event_char(server):
    """The event character as the link sets it, under the timing model: each
    kind of request reaches the host at once, in an IN transfer that the
    event character sent, not the latency timer, once the link has seen the
    pattern (the first probes wait; of a walk, only its first entry may, which
    can reach the chip before the path's change). Names and
    requests that hold event characters, sent ahead of the replies, lose and
    reorder nothing."""
    emulator = load_emulator()
    with tempfile.TemporaryDirectory() as root:
        directory, big = make_files(root)
        odd = directory + "/odd\x17\x15\x17name"
        with open(odd, "wb") as f:
            f.write(big[:10000])
        chip, process = start_served(emulator, server, timing=True)
        client = Client(chip)

        def at_once(what, exchange):
            before = chip.in_sent["timer"]
            exchange()
            delivered(chip)
            assert chip.in_sent["timer"] == before, (what, chip.in_sent)

        def payload(command, data):
            chip.send(command)
            assert chip.receive(1) == ANS_READY
            at_once(command, lambda: chip.send(data))

        for _ in range(2):
            client.command(CMD_READY)
        at_once("probe", lambda: client.command(CMD_READY))
        payload(CMD_OPEN_PATH, client.field(directory, 4096))
        client.command(CMD_READ_ENTRY)
        chip.receive(ENTRY_SIZE)
        for _ in range(2):
            at_once("read entry",
                    lambda: (client.command(CMD_READ_ENTRY), chip.receive(ENTRY_SIZE)))
        payload(CMD_SERVE_FILE, client.field(odd, 1024))
        client.command(CMD_LOCK_FILE)
        replies = []
        at_once("read request", lambda: replies.append(client.read_range(0x1700, 0x100)))
        at_once("read request", lambda: replies.append(client.read_range(0, 0x17)))
        assert replies == [big[0x1700:0x1800], big[:0x17]]
        chip.send(struct.pack("<II", 0, 0))

        # While the walk's 0x17 is the event character: the name that holds
        # it, the lock and a request, sent all at once.
        client.command(CMD_OPEN_PATH, client.field(directory, 4096))
        for _ in range(3):
            client.command(CMD_READ_ENTRY)
            chip.receive(ENTRY_SIZE)
        assert chip.event_char == protocol.CMD_READ_ENTRY, chip.event_char
        chip.send(CMD_SERVE_FILE + client.field(odd, 1024) + CMD_LOCK_FILE
                  + struct.pack("<II", 0x17, 0x1700) + struct.pack("<II", 0, 0) + CMD_READY)
        assert chip.receive(2) == ANS_READY * 2
        assert chip.receive(0x1700) == big[0x17:0x17 + 0x1700]
        assert chip.receive(1) == ANS_READY
        assert chip.pending_output() == b""
        status, out, err = end_served(chip, process)
        assert status == 255 and err == "", (status, err)
        in_order(out, [protocol.LOG_READ_FILE % (0x1700, 0x100), protocol.LOG_READ_FILE % (0, 0x17),
                       protocol.LOG_READ_FILE % (0x17, 0x1700)])
        print("IN transfers by what sent them: %r" % dict(chip.in_sent))


def case_idle(server):
    """After a quiet second the chip's latency timer goes up and the server
    wakes some 60 times a second; the next command is answered at once and
    sets the timer back to 2 ms."""
    emulator = load_emulator()
    chip, process = start_served(emulator, server)
    client = Client(chip)
    client.command(CMD_READY)
    time.sleep(1.5)
    before, start = chip.status_only, time.monotonic()
    time.sleep(2)
    rate = (chip.status_only - before) / (time.monotonic() - start)
    raised = list(chip.vendor_requests)
    client.command(CMD_READY)
    client.command(CMD_READY)
    lowered = list(chip.vendor_requests)
    status, out, err = end_served(chip, process)
    print("idle: %.1f status-only reads a second" % rate)
    assert raised[-1] == (emulator.SIO_SET_LATENCY_TIMER, 16), raised
    assert rate <= 70, "%.1f status-only reads a second while idle" % rate
    # The timer back at 2 ms; the repeated probe then sets the event character.
    assert lowered[len(raised):] == [(emulator.SIO_SET_LATENCY_TIMER, 2),
                                     (emulator.SIO_SET_EVENT_CHAR, 0x100 | protocol.CMD_READY)
                                     ], lowered[len(raised):]
    in_order(out, [ready_line(0), ready_line(2)])
    assert status == 255 and err == "", (status, err)


def case_refused(server):
    """A chip that refuses a request of the link's tuning, as FTDI-compatible
    chips from other makers do, while its bulk transfers work: one line on
    stderr, the request is not made again, and the session serves a whole
    visit, before and after a quiet second, until the reads fail."""
    emulator = load_emulator()
    event, latency = emulator.SIO_SET_EVENT_CHAR, emulator.SIO_SET_LATENCY_TIMER
    cases = [  # the request, stalled from its nth on, a quiet second, the call said
        (event, 2, False, "ftdi_set_event_char"),  # the repeated probe's
        (latency, 1, True, "ftdi_set_latency_timer"),  # the 2 ms of the first read
        (latency, 2, True, "ftdi_set_latency_timer"),  # the raise after a quiet second
    ]
    for request, from_nth, quiet, call in cases:
        with tempfile.TemporaryDirectory() as root:
            directory, big = make_files(root)
            chip, process = start_served(emulator, server, refuse_requests={request: from_nth})
            try:
                client = Client(chip)
                for _ in range(3):
                    client.command(CMD_READY)
                if quiet:
                    time.sleep(1.5)
                client.command(CMD_READY)
                client.command(CMD_OPEN_PATH, client.field(directory, 4096))
                listed = sorted(path for path, _, _ in client.entries())
                client.command(CMD_SERVE_FILE, client.field(directory + "/big.bin", 1024))
                client.command(CMD_LOCK_FILE)
                reply = client.read_range(1000, 5000)
                chip.send(struct.pack("<II", 0, 0))  # unlocks
                client.command(CMD_READY)
                refused = list(chip.refused)
            finally:
                status, out, err = end_served(chip, process)
        what = (request, from_nth)
        assert [r for r, _ in refused] == [request], (what, refused)  # asked once only
        assert listed == sorted(directory + "/" + name for name in
                                ["small.txt", ".hidden", "big.bin", "sub"]), (what, listed)
        assert reply == big[1000:6000], what
        assert status == 255, (what, status, out[-300:])
        assert out.endswith(protocol.VERER_READ_ERROR + FAREWELL), (what, out[-200:])
        said = re.escape(protocol.USB_SETTING_REFUSED) % (call, r"[^\n]+")
        assert re.fullmatch(said, err), (what, err)
        in_order(out, [ready_line(0), ready_line(3), protocol.LOG_CURRENT_DIR % directory,
                       protocol.LOG_SENDING_NULL,
                       protocol.LOG_OPENED_FILE % (directory + "/big.bin"),
                       protocol.LOG_READ_FILE % (1000, 5000), ready_line(4)])
        print("%r refused from its %d: %r; said %r" % (request, from_nth, refused, err))


def case_unplugged(server):
    """The chip pulled out mid-visit, as a setting of its tuning goes to it:
    the setting fails, but nothing is said of the link working without it;
    the transfer that follows fails, with its own line and status."""
    emulator = load_emulator()
    cases = [  # the request at which the chip goes, a quiet second first, the last line
        (emulator.SIO_SET_EVENT_CHAR, False, protocol.VERER_WRITE_ERROR),  # the repeated probe's
        (emulator.SIO_SET_LATENCY_TIMER, True, protocol.VERER_READ_ERROR),  # the idle raise
    ]
    for request, quiet, last in cases:
        with served(emulator, server) as session:
            chip = session.chip
            client = Client(chip)
            client.command(CMD_READY)
            chip.unplug_at(request)
            if not quiet:
                chip.send(CMD_READY)
            status, out, err = session.end(break_reads=False)
        assert status == 255, (request, status, out[-300:])
        assert out.endswith(last + FAREWELL), (request, out[-200:])
        assert err == "", (request, err)


def case_serial(server):
    """usb:SERIAL lists only the chip with that serial number; another serial
    number is refused with those that there are."""
    emulator = load_emulator()
    chip = emulator.Ft232r(SERIAL).start()
    try:
        for link, found in [("usb:" + SERIAL, True), ("usb:OTHER", False), ("usb", True)]:
            process = start_server(server, server_environment(chip.environment(), link))
            if found:
                chip.wait_for_reader()
                Client(chip).command(CMD_READY)
                chip.break_reads()
            status, out, err = finish(process, stop=False)
            if found:
                assert ready_line(0) in out, (link, out)
            else:
                check_no_device(status, out, err,
                                protocol.USB_NO_SUCH_SERIAL % ("OTHER", SERIAL))
    finally:
        chip.stop()


def case_udev_serials(server):
    """The serial numbers that udev shows otherwise than the chip holds them,
    or that the device link holds only in part: usb:SERIAL, as the unit
    that the udev rules name after the chip sets it, serves that chip. udev
    drops blanks and tabs at the end; 70 letters (an FT-X's EEPROM holds
    that many) are more than the 63 that the device link lists."""
    emulator = load_emulator()
    for serial in ["IVA00001  ", "IVA00001\t", "S" * 70]:
        link = "usb:" + serial.rstrip(" \t\n\r")
        chip = emulator.Ft232r(serial).start()
        try:
            process = start_server(server, server_environment(chip.environment(), link))
            chip.wait_for_reader()
            Client(chip).command(CMD_READY)
            chip.break_reads()
            status, out, err = finish(process, stop=False)
        finally:
            chip.stop()
        assert status == 255 and ready_line(0) in out, (serial, status, out)
        assert err == "", (serial, err)


def case_busy(server):
    """A chip that another driver holds: the program's message and status,
    and one line from libftdi on stderr that points to the README."""
    emulator = load_emulator()
    chip = emulator.Ft232r(SERIAL, claim_error=errno.EBUSY).start()
    try:
        status, out, err = finish(start_server(server, server_environment(chip.environment())),
                                  stop=False)
    finally:
        chip.stop()
    assert status == 0, status
    assert BANNER.match(out) and out.endswith("\n" + protocol.VERER_NO_CONNECT), repr(out)
    usb_failed = re.escape(protocol.USB_FAILED)
    reason = r"unable to claim usb device[^\n]*"
    assert re.fullmatch(usb_failed % reason, err), repr(err)


def case_no_access(server):
    """A chip whose node the user may not open (the udev rule not yet
    applied): the Part's line and status on stdout, and on stderr the node,
    the reason and the fix, with IVADI_LINK unset and with usb:SERIAL, whose
    serial number then cannot be read. As root the server runs without
    capabilities, so that the node's mode holds for it too."""
    emulator = load_emulator()
    chip = emulator.Ft232r(SERIAL).start()
    node = chip.testbed.get_root_dir() + emulator.NODE
    os.chmod(node, 0)
    no_caps = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"] if os.geteuid() == 0 else []
    cases = [  # IVADI_LINK, the last line on stdout, what the stderr line says was opened
        (None, "\n" + protocol.VERER_NO_CONNECT, ""),
        ("usb:" + SERIAL, NO_DEVICE, protocol.USB_FOR_SERIAL),
    ]
    try:
        for link, last, what in cases:
            env = server_environment(chip.environment(), link)
            process = subprocess.Popen(no_caps + [server], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            status, out, err = finish(process, stop=False)
            assert status == 0, (link, status)
            assert BANNER.match(out) and out.endswith(last), (link, out)
            assert err == protocol.USB_NO_ACCESS % (emulator.NODE, what, "Permission denied"), \
                (link, err)
    finally:
        chip.stop()


def case_empty_bus(server):
    """The real libftdi on a USB bus with no device on it."""
    testbed = load_emulator().UMockdev.Testbed.new()
    env = server_environment({"LD_PRELOAD": "libumockdev-preload.so.0",
                              "UMOCKDEV_DIR": testbed.get_root_dir()})
    check_no_device(*finish(start_server(server, env), stop=False))


def case_this_machine(server):
    """The real libftdi on this machine, when it has no FTDI device."""
    for vendor in glob.glob("/sys/bus/usb/devices/*/idVendor"):
        if open(vendor).read().strip() == "0403":
            raise Skip("an FTDI device is attached to this machine")
    check_no_device(*finish(start_server(server, server_environment({})), stop=False))


def case_two_signals(server):
    """Two different terminating signals sent back to back while a listing
    stalls on a slow file system: the log is written once and whole, and the
    server ends by one of the two, over the usb link and (when the driver
    library on the chip is built) the d2xx link. libusb's event thread takes
    signals that the main thread blocks, so a second handler can run there.
    The slow file system and the d2xx library's folder come in the
    environment (IVADI_SLOW_FS, IVADI_D2XX_CHIP)."""
    emulator = load_emulator()
    slow_fs = os.environ.get("IVADI_SLOW_FS", "")
    if not os.path.exists(slow_fs):
        raise Skip("IVADI_SLOW_FS names no stalling file system library")
    links = [("usb", None)]
    d2xx_folder = os.environ.get("IVADI_D2XX_CHIP", "")
    if os.path.exists(os.path.join(d2xx_folder, "libftd2xx.so")):
        links.append(("d2xx", d2xx_folder))
    pairs = [(signal.SIGTERM, signal.SIGINT), (signal.SIGHUP, signal.SIGTERM),
             (signal.SIGINT, signal.SIGHUP)]
    runs = 4  # the fault showed in about half the runs of a pair
    with tempfile.TemporaryDirectory() as root:
        directory = os.path.join(root, "dir")
        os.mkdir(directory)
        for name in ["a", "bb", "slow-x", "ccc", "dddd"]:
            with open(os.path.join(directory, name), "w") as f:
                f.write(name)
        before = []
        for name in os.listdir(directory):  # the enumeration's order
            if name == "slow-x":
                break
            before.append(protocol.LOG_LISTED % (name, len(name), protocol.LOG_KIND_FILE))
        expected = (ready_line(0) + protocol.LOG_OPEN_PATH % protocol.CMD_OPEN_PATH
                    + protocol.LOG_GOT_PATH % (len(directory), directory)
                    + protocol.LOG_CURRENT_DIR % directory + "".join(before))
        for link, library in links:
            for first, second in pairs:
                for run in range(runs):
                    what = "%s, %s then %s, run %d" % (link, first.name, second.name, run)
                    mark = os.path.join(root, "stalled-%s-%d-%d" % (link, first, run))
                    slow = {"IVADI_LINK": link, "IVADI_SLOW_PATH": "slow-",
                            "IVADI_SLOW_MARK": mark}
                    with served(emulator, server, d2xx_library=library, preload=[slow_fs],
                                extra_env=slow) as session:
                        process = session.process
                        client = Client(session.chip)
                        client.command(CMD_READY)
                        client.command(CMD_OPEN_PATH, client.field(directory, 4096))
                        deadline = time.monotonic() + 20
                        while not os.path.exists(mark):
                            assert time.monotonic() < deadline, "%s: the listing never stalled" % what
                            time.sleep(0.01)
                        process.send_signal(first)
                        process.send_signal(second)
                        status, out, err = session.end(break_reads=False)
                    assert status in (-first, -second), (what, status)
                    banner, _, log = out.partition("\n")
                    assert BANNER.fullmatch(banner + "\n"), (what, out)
                    assert log == expected, "%s:\n%s" % (what, log)
                    assert err == "", (what, err)
        print("links %s: every log written once and whole" % [link for link, _ in links])


CASES = {
    "session": case_session,
    "serial": case_serial,
    "unplugged": case_unplugged,
    "transfers": case_transfers,
    "chips": case_chips,
    "idle": case_idle,
    "event_char": case_event_char,
    "refused": case_refused,
    "udev_serials": case_udev_serials,
    "busy": case_busy,
    "no_access": case_no_access,
    "empty_bus": case_empty_bus,
    "this_machine": case_this_machine,
    "two_signals": case_two_signals,
}


def main():
    server, name = sys.argv[1], sys.argv[2]
    return run_case(name, lambda: CASES[name](server))


if __name__ == "__main__":
    sys.exit(main())
