# SPDX-License-Identifier: MIT
"""An emulated FT232R (0403:6001) at the kernel's USB interface, under umockdev;
or, with chip=, another FTDI chip that libftdi drives: an FT-X (0403:6015),
an FT2232H (0403:6010, its interface A serving) or an FT232H (0403:6014).
The two high-speed ones send 512-byte packets, with the two status bytes at
the start of each.

The chip answers the usbfs ioctls that libusb makes: it is found through the
testbed's sysfs, gives its descriptors and strings, takes FTDI vendor
requests (reset, flush, latency timer, event character, ...), and moves bulk
data both ways in 64-byte packets. Every IN packet starts with two
modem-status bytes; with nothing to send, the chip sends just those two when
its latency timer runs out, as the real one does.

The far end of the chip's serial side is this module's user: send() puts
bytes where the host will read them, receive() takes what the host wrote.

The chip sends what it holds when the host polls and (a) it holds a full
packet of 62 data bytes, (b) its event character (SET_EVENT_CHAR, when
enabled) has arrived since it last sent, or (c) its latency timer has run
out; with nothing held it then sends just the 2 status bytes.

When that happens is the business of a timing: without one, every packet
crosses at once and the latency timer runs on the real clock (WallClock
below); with timing=True, or a bus_model.BusModel given as model, the
packets cross in that model's virtual time.

Fault injection: claim_error (errno for CLAIMINTERFACE), refuse_requests
({bRequest: n}: that vendor request is stalled from its n-th occurrence on,
and changes nothing), break_reads() (IN transfers fail, as when the chip is
pulled out), unplug_at(request) (the chip is pulled out as that vendor
request comes: it and every transfer after it fail with ENODEV). scatter_gather: the emulated kernel offers bulk scatter-gather
(as xHCI hosts do), so libusb makes each bulk transfer one URB instead of a
queue of 16 KiB URBs. The chip counts the OUT URBs and transfers it is
given, the IN transfers by what sent them, and keeps every vendor request.

Needs /usr/bin/python3 with gi and the UMockdev typelib. The ioctl numbers
and the URB layout below are those of x86_64 Linux.
"""

import collections
import errno
import fcntl
import os
import struct
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import GLib, UMockdev  # noqa: E402

from .ftdi_packets import PACKET  # noqa: E402
from .ftdi_packets import STATUS as MODEM_STATUS  # noqa: E402

# usbfs ioctls (x86_64).
SUBMITURB = 0x8038550A
REAPURB = 0x4008550C
REAPURBNDELAY = 0x4008550D
DISCARDURB = 0x550B
GET_CAPABILITIES = 0x8004551A
GETDRIVER = 0x41045508
USBDEVFS_IOCTL = 0xC0105512
CLAIMINTERFACE = 0x8004550F
RELEASEINTERFACE = 0x80045510
ACCEPTED = {
    0x80045505,  # SETCONFIGURATION
    0x80085504,  # SETINTERFACE
    0x5514,  # RESET
    0x80045515,  # CLEAR_HALT
}
CAPABILITIES = 0x01 | 0x02 | 0x04 | 0x10  # zero packet, bulk continuation,
# no packet size limit, reap after disconnect
BULK_SCATTER_GATHER = 0x08

# struct usbdevfs_urb (x86_64): type, endpoint, status, buffer, lengths.
URB_SIZE = 56
URB_STATUS = 4
URB_FLAGS = 8
URB_BULK_CONTINUATION = 0x04  # flag: continues the transfer of the URB before
URB_BUFFER = 16
URB_BUFFER_LENGTH = 24
URB_ACTUAL_LENGTH = 28
URB_SIGNR = 44  # the own-time shim's figure (own_time.cpp)
URB_TYPE_CONTROL = 2

ENDPOINT_IN = 0x81
ENDPOINT_OUT = 0x02
F_SETPIPE_SZ = 1031
FIFO_PAGE = bytes(4096)

NODE = "/dev/bus/usb/001/002"

# The chips: product ID, bcdDevice (by which libftdi tells the type),
# speed in Mbit/s, packet size, interfaces (of two endpoints each, the
# first of which serves) and product string.
Chip = collections.namedtuple("Chip", "product bcd_device speed packet interfaces name")
CHIPS = {
    "FT232R": Chip(0x6001, 0x0600, 12, 64, 1, "FT232R USB UART"),
    "FT-X": Chip(0x6015, 0x1000, 12, 64, 1, "FT230X Basic UART"),
    "FT2232H": Chip(0x6010, 0x0700, 480, 512, 2, "Dual RS232-HS"),
    "FT232H": Chip(0x6014, 0x0900, 480, 512, 1, "Single RS232-HS"),
}


def device_descriptor(chip):
    ep0 = 64 if chip.speed == 480 else 8
    return bytes([18, 1, 0x00, 0x02, 0, 0, 0, ep0, 0x03, 0x04,
                  chip.product & 0xFF, chip.product >> 8,
                  chip.bcd_device & 0xFF, chip.bcd_device >> 8, 1, 2, 3, 1])


def config_descriptor(chip):
    size = [chip.packet & 0xFF, chip.packet >> 8]
    interfaces = []
    for number in range(chip.interfaces):  # A: 0x81 and 0x02, B: 0x83 and 0x04
        interfaces += ([9, 4, number, 0, 2, 0xFF, 0xFF, 0xFF, 2]  # vendor-specific
                       + [7, 5, ENDPOINT_IN + 2 * number, 2] + size + [0]  # bulk IN
                       + [7, 5, ENDPOINT_OUT + 2 * number, 2] + size + [0])  # bulk OUT
    total = 9 + len(interfaces)
    return bytes([9, 2, total & 0xFF, total >> 8, chip.interfaces, 1, 0, 0xA0, 45] + interfaces)


DEVICE_DESCRIPTOR = device_descriptor(CHIPS["FT232R"])
CONFIG_DESCRIPTOR = config_descriptor(CHIPS["FT232R"])

# FTDI vendor requests.
SIO_RESET = 0
SIO_SET_BAUDRATE = 3
SIO_POLL_MODEM_STATUS = 5
SIO_SET_EVENT_CHAR = 6  # value: the character | enabled << 8
SIO_SET_LATENCY_TIMER = 9
SIO_GET_LATENCY_TIMER = 10
TCOFLUSH = 1  # SIO_RESET value: drop what the host sent, not yet sent out
TCIFLUSH = 2  # SIO_RESET value: drop what waits for the host
VENDOR_OUT, VENDOR_IN = 0x40, 0xC0

RECORD = """P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: DEVNAME={node}
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: BUSNUM=001
E: DEVNUM=002
E: PRODUCT=403/{product:x}/{bcd_device:x}
A: busnum=1
A: devnum=2
A: speed={speed}
A: bConfigurationValue=1
A: bcdDevice={bcd_device:04x}
A: idVendor=0403
A: idProduct={product:04x}
H: descriptors={descriptors}
"""


def string_descriptor(text):
    encoded = text.encode("utf-16-le")
    return bytes([2 + len(encoded), 3]) + encoded


class Urb:
    def __init__(self, client, data, buffer, kind, length, address):
        self.client = client  # the open device it was submitted on
        self.data = data  # the resolved struct, written back on reap
        self.buffer = buffer
        self.kind = kind  # "in", "out" or "control"
        self.length = length
        self.address = address  # the client's address, for DISCARDURB
        self.payload = b""  # OUT: the bytes; control: the setup packet
        self.data_stage = False  # control: it has one
        self.packets = bytearray()  # IN packets sent so far
        self.flushed = False  # an event character sent some of them
        self.submitted = self.done = 0  # in the timing's own time
        self.own_s = None  # the program's own time before it, when measured


class WallClock:
    """No bus: every packet crosses at once, and a read with too little to
    send waits for the latency timer on the real clock. An IN transfer takes
    what the chip holds when it fills the transfer or an event character
    has come, else what it holds when the timer runs out."""

    def __init__(self):
        self.chip = self.cond = None
        self.pending_in = []
        self.last_packet = time.monotonic()
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def attach(self, chip, lock):
        self.chip, self.cond = chip, threading.Condition(lock)
        return self

    def start(self):
        self.thread.start()

    def stop(self):
        with self.cond:
            self.stopped = True
            self.cond.notify_all()
        self.thread.join(timeout=5)

    def submit(self, urb):
        if urb.kind == "in" and self.chip.fail_reads:
            self.chip.in_failed(urb)
        elif urb.kind == "in":
            self.pending_in.append(urb)
            self._poll()
            self.cond.notify_all()
        elif urb.kind == "out":
            self.chip.out_done(urb, 0)
        else:
            self.chip.control_done(urb)

    def reap_found_nothing(self, waits):
        pass

    def discard(self, urb):
        if urb in self.pending_in:
            self.pending_in.remove(urb)
            return True
        return False

    def host_gone(self):
        self.pending_in = []

    def broken(self):
        for urb in self.pending_in:
            self.chip.in_failed(urb)
        self.pending_in = []

    def far_send(self, data):
        self.chip.arrive(data, None, 0, None)
        self._poll()

    def far_receive(self, count):
        return self.chip.far_available() >= count

    def far_idle(self):
        pass

    def wake(self):
        self.cond.notify_all()

    # The waiting reads, at once or when the latency timer runs out; gives
    # the seconds until it does, or None.
    def _poll(self):
        now = time.monotonic()
        while self.pending_in:
            urb = self.pending_in[0]
            held, flush = self.chip.held()
            packet, data_per_packet = self.chip.packet, self.chip.packet - len(MODEM_STATUS)
            packets = max(1, urb.length // packet)
            due = now if held >= packets * data_per_packet or flush else \
                self.last_packet + self.chip.latency_ms / 1000.0
            if due > now:
                return due - now
            self.pending_in.pop(0)
            for _ in range(packets):
                held, flush = self.chip.held()
                urb.flushed = urb.flushed or flush
                chunk = self.chip.take(min(held, data_per_packet))
                urb.packets += MODEM_STATUS + chunk
                if len(chunk) < data_per_packet:
                    break  # a short packet ends the transfer
            self.last_packet = now
            self.chip.in_done(urb)
        return None

    def _run(self):
        with self.cond:
            while not self.stopped:
                self.cond.wait(self._poll())


class Ft232r(UMockdev.IoctlBase):
    """The chip. Create, then start(); stop() when done."""

    def __init__(self, serial="IVA00001", claim_error=0, scatter_gather=False, timing=False,
                 model=None, refuse_requests=None, chip="FT232R"):
        super().__init__()
        self.serial = serial
        self.chip = CHIPS[chip]
        self.packet = self.chip.packet
        if self.packet != PACKET and (timing or model is not None):
            raise ValueError("the bus model knows full-speed packets only")
        self.claim_error = claim_error  # errno for CLAIMINTERFACE, 0 accepts
        self.capabilities = CAPABILITIES | (BULK_SCATTER_GATHER if scatter_gather else 0)
        self.refuse_requests = dict(refuse_requests or {})
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        if model is None:
            model = WallClock()
            if timing:  # only a timed chip needs the bus model
                from . import bus_model
                model = bus_model.BusModel()
        self.model = model.attach(self, self.lock)
        # The serial side: what the far end sent, until the host takes it.
        self.rx = bytearray()
        self.flush_end = 0  # rx up to here goes at once: an event character
        self.taken = 0  # bytes of the far end's stream sent or dropped
        self.received = 0  # bytes of the far end's stream so far
        self.from_host = bytearray()
        self.from_host_at = collections.deque()  # (end in from_host, time)
        self.wanted = None
        self.latency_ms = 16
        self.event_char = None  # the byte that sends the buffer, None when off
        # The host's side.
        self.outstanding = []  # URBs submitted, not yet reapable
        self.reapable = collections.deque()
        self.vendor_requests = []  # (request, value) in arrival order
        self.vendor_ports = set()  # their wIndex: 1 for interface A, 2 for B
        self.refused = []  # those of them that were stalled
        self.occurrences = collections.Counter()
        self.clients = []
        self.latest_client = None  # the device opened last
        self.out_urbs = 0
        self.out_transfers = 0  # URBs that do not continue the one before
        self.status_only = 0  # IN transfers answered with no data
        # IN transfers by what ended them: "full" (the URB's length),
        # "event" (the event character), "timer", "status" (status only).
        self.in_sent = collections.Counter()
        self.fail_reads = False
        self.unplug_on = None  # the vendor request at which the chip goes
        self.gone = False
        self.awaiting_reader = False
        self.testbed = None
        self.fifo = -1
        self.fifo_full = False

    # --- the testbed ---------------------------------------------------

    def start(self):
        self.testbed = UMockdev.Testbed.new()
        descriptors = (device_descriptor(self.chip) + config_descriptor(self.chip)).hex().upper()
        self.testbed.add_from_string(RECORD.format(
            descriptors=descriptors, node=NODE, product=self.chip.product,
            bcd_device=self.chip.bcd_device, speed=self.chip.speed))
        self._make_node_a_fifo()
        self.testbed.attach_ioctl(NODE, self)
        self.model.start()
        return self

    def stop(self):
        self.model.stop()
        self.testbed.detach_ioctl(NODE)
        with self.cond:
            self.outstanding, self.reapable, self.latest_client = [], collections.deque(), None
            self.clients = []
        if self.fifo >= 0:
            os.close(self.fifo)
        self.testbed = None

    def environment(self):
        """What a program needs in its environment to see this chip."""
        return {
            "LD_PRELOAD": "libumockdev-preload.so.0",
            "UMOCKDEV_DIR": self.testbed.get_root_dir(),
        }

    # umockdev's device node is a regular file, which poll() always reports
    # ready, so libusb would spin on empty reaps. As a FIFO kept full while
    # nothing can be reaped, it reports ready exactly when a URB is done.
    def _make_node_a_fifo(self):
        path = self.testbed.get_root_dir() + NODE
        os.unlink(path)
        os.mkfifo(path)
        self.fifo = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        fcntl.fcntl(self.fifo, F_SETPIPE_SZ, len(FIFO_PAGE))
        self.fifo_full = False
        self._client_blocks()

    # The pipe holds one page: one write fills it, one read empties it. Only
    # a change costs a system call.
    def _client_blocks(self):
        if not self.fifo_full:
            try:
                os.write(self.fifo, FIFO_PAGE)
            except BlockingIOError:
                pass
            self.fifo_full = True

    def _client_wakes(self):
        if self.fifo_full:
            try:
                os.read(self.fifo, len(FIFO_PAGE))
            except BlockingIOError:
                pass
            self.fifo_full = False

    # --- the far end of the serial side ----------------------------------

    def send(self, data):
        """The far end sends data, as its timing has it."""
        if data:
            with self.cond:
                self.received += len(data)
                self.model.far_send(bytes(data))

    def receive(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.model.far_receive(count):
                left = deadline - time.monotonic()
                if left <= 0:
                    self.model.far_idle()
                    raise AssertionError(
                        "waited for %d bytes, got %d: %r"
                        % (count, len(self.from_host), bytes(self.from_host[:64]))
                    )
                self.wanted = count
                self.cond.wait(left)
            self.wanted = None
            data = bytes(self.from_host[:count])
            del self.from_host[:count]
            shifted = collections.deque()
            for end, at in self.from_host_at:
                if end > count:
                    shifted.append((end - count, at))
            self.from_host_at = shifted
            return data

    def wait_taken(self, timeout=20):
        """Waits, sending nothing, until the host has taken every byte the
        far end sent."""
        deadline = time.monotonic() + timeout
        with self.cond:
            self.model.far_idle()
            while self.taken < self.received:
                left = deadline - time.monotonic()
                assert left > 0, "the host never took the far end's bytes"
                self.cond.wait(min(left, 0.05))

    def idle(self):
        """The far end sends nothing until it next sends."""
        with self.cond:
            self.model.far_idle()

    def pending_output(self):
        with self.cond:
            return bytes(self.from_host)

    def wait_for_reader(self, timeout=20):
        """Waits until the program that opened the chip last has a bulk read
        waiting: it has configured the chip and waits for the client."""
        deadline = time.monotonic() + timeout
        with self.cond:
            self.awaiting_reader = True
            while not any(u.client == self.latest_client and u.kind == "in"
                          for u in self.outstanding):
                left = deadline - time.monotonic()
                if left <= 0:
                    self.awaiting_reader = False
                    raise AssertionError("the host never read from the chip")
                self.cond.wait(left)
            self.awaiting_reader = False

    def unplug_at(self, request):
        """The chip is pulled out when the host next makes that vendor
        request: the request fails, and so does every transfer after it."""
        with self.cond:
            self.unplug_on = request

    def break_reads(self):
        """IN transfers fail, as when the chip is pulled out, until the next
        program opens the chip."""
        with self.cond:
            self.fail_reads = True
            self.model.broken()

    # --- what the timing calls, with the lock held ---------------------

    def arrive(self, data, flags, index, latency_ms):
        """Bytes reach the chip; gives the indices of those that were its
        event character. flags: the indices to take as such instead."""
        start = len(self.rx)
        self.rx += data
        seen = []
        for i, byte in enumerate(data):
            if (flags is not None and index + i in flags) or \
                    (flags is None and byte == self.event_char):
                self.flush_end = start + i + 1
                seen.append(i)
        return seen

    def held(self):
        return len(self.rx), self.flush_end > 0

    def take(self, count):
        data = bytes(self.rx[:count])
        del self.rx[:count]
        self.flush_end = max(0, self.flush_end - count)
        self.taken += count
        return data

    def in_done(self, urb):
        if len(urb.packets) == len(MODEM_STATUS):
            self.status_only += 1
            self.in_sent["status"] += 1
        elif len(urb.packets) == max(1, urb.length // self.packet) * self.packet:
            self.in_sent["full"] += 1
        else:
            self.in_sent["event" if urb.flushed else "timer"] += 1
        self._finish(urb, 0, len(urb.packets), bytes(urb.packets))

    def in_failed(self, urb):
        self._finish(urb, -errno.EPROTO, 0)

    def out_done(self, urb, at):
        self.from_host += urb.payload
        self.from_host_at.append((len(self.from_host), at))
        self._finish(urb, 0, len(urb.payload))
        if self.wanted is not None and len(self.from_host) >= self.wanted:
            self.cond.notify_all()

    def control_done(self, urb):
        request_type, request, value, index, length = struct.unpack("<BBHHH", urb.payload)
        reply = b""
        if request_type == 0x80 and request == 6:  # GET_DESCRIPTOR
            reply = self._descriptor(value >> 8, value & 0xFF)
        elif request_type == 0x80 and request == 8:  # GET_CONFIGURATION
            reply = b"\x01"
        elif request_type == 0x80 and request == 0:  # GET_STATUS
            reply = bytes(2)
        elif request_type in (VENDOR_OUT, VENDOR_IN) and request == self.unplug_on:
            self.gone = self.fail_reads = True
            self._finish(urb, -errno.ENODEV, 0)
            self.model.broken()
            return
        elif request_type in (VENDOR_OUT, VENDOR_IN):
            self.vendor_requests.append((request, value))
            if request != SIO_SET_BAUDRATE:  # its wIndex holds part of the divisor
                self.vendor_ports.add(index)
            self.occurrences[request] += 1
            refuse_from = self.refuse_requests.get(request)
            if refuse_from is not None and self.occurrences[request] >= refuse_from:
                self.refused.append((request, value))
                self._finish(urb, -errno.EPIPE, 0)  # a STALL
                return
            if request_type == VENDOR_OUT:
                self._vendor_out(request, value)
            else:
                reply = self._vendor_in(request, length)
        reply = reply[:length]
        self._finish(urb, 0, len(reply), reply, 8)

    def far_available(self):
        return len(self.from_host)

    def delivered_at(self, count):
        return next(at for end, at in self.from_host_at if end >= count)

    def far_wakes(self):
        self.cond.notify_all()

    # --- ioctls --------------------------------------------------------------

    def do_handle_ioctl(self, client):
        try:
            self._handle(client, client.get_request(), client.get_arg())
        except GLib.Error:
            pass  # the program went away in the middle of the call
        return True

    def _handle(self, client, request, arg):
        if request == SUBMITURB and self.gone:
            client.complete(-1, errno.ENODEV)  # as usbfs answers once unplugged
        elif request == SUBMITURB:
            self._submit(client, arg)
        elif request in (REAPURBNDELAY, REAPURB):
            self._reap(client, arg)
        elif request == DISCARDURB:
            self._discard(client, arg)
        elif request == GET_CAPABILITIES:
            arg.resolve(0, 4).update(0, struct.pack("<I", self.capabilities))
            client.complete(0, 0)
        elif request in (GETDRIVER, USBDEVFS_IOCTL):
            client.complete(-1, errno.ENODATA)  # no kernel driver bound
        elif request == CLAIMINTERFACE:
            client.complete(-1 if self.claim_error else 0, self.claim_error)
        elif request == RELEASEINTERFACE or request in ACCEPTED:
            client.complete(0, 0)
        else:
            client.complete(-1, errno.ENOTTY)

    # umockdev reports no client going away, so a program that ended (or was
    # killed) leaves its URBs behind: they go when the next program opens
    # the chip. The clients themselves are kept until stop().
    def do_client_connected(self, client):
        with self.cond:
            self.clients.append(client)
            self.latest_client = client
            self.fail_reads = False
            self.outstanding = [u for u in self.outstanding if u.client == client]
            self.reapable = collections.deque(u for u in self.reapable if u.client == client)
            self.model.host_gone()
            self._client_blocks()

    def _submit(self, client, arg):
        address = struct.unpack("<Q", arg.retrieve()[:8])[0]
        data = arg.resolve(0, URB_SIZE)
        fields = data.retrieve()
        kind, endpoint = fields[0], fields[1]
        flags = struct.unpack_from("<I", fields, URB_FLAGS)[0]
        length = struct.unpack_from("<i", fields, URB_BUFFER_LENGTH)[0]
        buffer = data.resolve(URB_BUFFER, length) if length > 0 else None
        own_ns = struct.unpack_from("<I", fields, URB_SIGNR)[0]
        if kind == URB_TYPE_CONTROL:
            urb = Urb(client, data, buffer, "control", length, address)
            urb.payload = buffer.retrieve()[:8]
            urb.data_stage = length > 8
        elif endpoint in (ENDPOINT_OUT, ENDPOINT_IN):
            urb = Urb(client, data, buffer, "out" if endpoint == ENDPOINT_OUT else "in",
                      length, address)
            if endpoint == ENDPOINT_OUT:
                urb.payload = buffer.retrieve()[:length] if buffer else b""
        else:
            urb = None
        if urb is not None and own_ns:
            urb.own_s = (own_ns - 1) / 1e9
        with self.cond:
            if urb is None:
                self._finish(Urb(client, data, buffer, "out", 0, address), -errno.EPIPE, 0)
            else:
                if urb.kind == "out":
                    self.out_urbs += 1
                    self.out_transfers += not flags & URB_BULK_CONTINUATION
                self.outstanding.append(urb)
                self.model.submit(urb)
                if urb.kind == "in" and self.awaiting_reader:
                    self.cond.notify_all()
                self.model.wake()
        client.complete(0, 0)

    def _reap(self, client, arg):
        with self.cond:
            urb = next((u for u in self.reapable if u.client == client), None)
            if urb is not None:
                self.reapable.remove(urb)
            if not self.reapable:
                self._client_blocks()
            if urb is None:
                self.model.reap_found_nothing(
                    any(u.client == client for u in self.outstanding))
                self.model.wake()
        if urb is None:
            client.complete(-1, errno.EAGAIN)
            return
        # The argument is the address of the client's URB pointer.
        arg.resolve(0, 8).set_ptr(0, urb.data)
        client.complete(0, 0)

    # An IN transfer that has sent packets completes with them, as one the
    # host controller had finished: no byte is lost.
    def _discard(self, client, arg):
        address = struct.unpack("<Q", arg.retrieve()[:8])[0]
        with self.cond:
            urb = next((u for u in self.outstanding
                        if u.client == client and u.address == address), None)
            found = urb is not None and self.model.discard(urb)
            if found and urb.packets:
                self._finish(urb, 0, len(urb.packets), bytes(urb.packets))
            elif found:
                self._finish(urb, -errno.ENOENT, 0)
        client.complete(0 if found else -1, 0 if found else errno.EINVAL)

    # Called with the lock held: the URB becomes reapable.
    def _finish(self, urb, status, actual, payload=b"", offset=0):
        if urb in self.outstanding:
            self.outstanding.remove(urb)
        if payload:
            urb.buffer.update(offset, payload)
        urb.data.update(URB_STATUS, struct.pack("<i", status))
        urb.data.update(URB_ACTUAL_LENGTH, struct.pack("<i", actual))
        self.reapable.append(urb)
        self._client_wakes()

    # --- control transfers: 8 setup bytes, then the data stage -------------

    def _descriptor(self, kind, index):
        if kind == 1:
            return device_descriptor(self.chip)
        if kind == 2:
            return config_descriptor(self.chip)
        if kind == 3:
            strings = {0: b"\x04\x03\x09\x04", 1: "FTDI", 2: self.chip.name, 3: self.serial}
            found = strings.get(index, "")
            return found if isinstance(found, bytes) else string_descriptor(found)
        return b""

    def _vendor_out(self, request, value):
        if request == SIO_RESET and value == TCIFLUSH:
            self.take(len(self.rx))  # what has arrived
        elif request == SIO_SET_EVENT_CHAR:
            self.event_char = value & 0xFF if value & 0x100 else None
        elif request == SIO_RESET and value == TCOFLUSH:
            self.from_host.clear()
            self.from_host_at.clear()
        elif request == SIO_SET_LATENCY_TIMER:
            self.latency_ms = value & 0xFF

    def _vendor_in(self, request, length):
        if request == SIO_POLL_MODEM_STATUS:
            return MODEM_STATUS
        if request == SIO_GET_LATENCY_TIMER:
            return bytes([self.latency_ms])
        return bytes(length)
