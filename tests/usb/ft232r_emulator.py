# SPDX-License-Identifier: MIT
"""An emulated FT232R (0403:6001) at the kernel's USB interface, under umockdev.

The chip answers the usbfs ioctls that libusb makes: it is found through the
testbed's sysfs, gives its strings, takes FTDI vendor requests (reset, flush,
latency timer, ...), and moves bulk data both ways in 64-byte packets. Every
IN packet starts with two modem-status bytes; with nothing to send, the chip
sends just those two when its latency timer runs out, as the real one does.

The far end of the chip's serial side is this module's user: send() puts
bytes where the host will read them, receive() takes what the host wrote.

The chip sends what it holds when the host polls and (a) it holds a full
packet of 62 data bytes, (b) its event character (SET_EVENT_CHAR, when
enabled) has arrived since its last packet, or (c) its latency timer has run
out, counted from the last packet it sent, status-only ones included; with
nothing held it then sends just the 2 status bytes.

Two switches shape the host's side. scatter_gather: the emulated kernel
offers bulk scatter-gather (as xHCI hosts do), so libusb makes each bulk
transfer one URB instead of a queue of 16 KiB URBs. timing: the timing
model (see BusModel below and ideal_cycle, the bus's own limit for an
exchange); without it every packet crosses at once. The chip counts the OUT
URBs and transfers it is given, and the IN transfers by what sent them.

Needs /usr/bin/python3 with gi and the UMockdev typelib. The ioctl numbers
and the URB layout below are those of x86_64 Linux.
"""

import collections
import ctypes
import errno
import fcntl
import math
import os
import struct
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import GLib, UMockdev  # noqa: E402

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
URB_TYPE_CONTROL = 2

ENDPOINT_IN = 0x81
ENDPOINT_OUT = 0x02
PACKET = 64
MODEM_STATUS = b"\x01\x60"  # CTS and DSR set, transmitter empty
PACKETS_PER_FRAME = 19  # bulk packets of 64 bytes in a full-speed 1 ms frame
FRAME_S = 0.001
SLOT_S = FRAME_S / PACKETS_PER_FRAME

# The timing model: a full-speed bus of 1 ms frames, each with 19 slots of
# one 64-byte bulk packet, which the packets of both directions share in the
# order they come. The host starts a transfer in the first free slot after
# it is submitted (bulk takes the frame's spare time), a transfer queued
# behind another on the bus follows it back to back, and an IN transfer
# polls the chip in every free slot until a short packet or its length ends
# it. A URB completes when its last packet has crossed. The far end answers
# no sooner than TURNAROUND_S after the last byte it received: a device that
# answers from firmware, its request crossing the serial line at about
# 1 Mbaud (8 bytes, some 80 us) after some 100 us to notice the reply's end.
# The host's own time between a completion and its next submission is the
# program's real time, from the end of its reap to the arrival of its next
# submit: a URB counts as submitted when its ioctl comes, and a completion
# is on its way to the host ahead of time (EARLY_S), so that umockdev's
# round trips, which no real host makes, stay out of it as far as they can.
# Still in it: about 0.1 ms of the emulator's own work per URB, where a real
# host spends some tens of microseconds. Not modelled: baud rate, the chip's
# buffer sizes and overrun, and NAKs' bus time.
TURNAROUND_S = 0.0002
# A URB under the model becomes reapable this long before its last packet
# has crossed, so that waking the host (this module's timer thread, the
# device node, the program's poll, umockdev's dispatch) happens while the
# packet is on the bus; the reap itself completes no sooner than the
# packet's end. (Such a URB can no longer be discarded: libusb discards a
# read that timed out, which with libftdi takes seconds, not 0.1 ms.)
EARLY_S = 0.0001
F_SETPIPE_SZ = 1031
FIFO_PAGE = bytes(4096)

NODE = "/dev/bus/usb/001/002"

# umockdev's preload library ends each emulated ioctl with a zero-length
# nanosleep, which the default 50 us timer slack stretches: some 0.3 ms of
# every exchange of a program under test, comparable to the 2 ms latency
# period that the timing model gives a request. The smallest slack, set here
# and inherited by the threads and programs started later, removes it; it
# also keeps this module's own timers close to their due times.
PR_SET_TIMERSLACK = 29
LIBC = ctypes.CDLL(None)
LIBC.prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)

# A transfer's buffer (up to 64 KiB) passes through several copies here, and
# the C library would give the memory back after each and fault it in again,
# page by page, for the next: some 60 us a transfer on a virtual machine.
# Kept, it is reused.
M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD = -1, -2, -3
LIBC.mallopt(M_TRIM_THRESHOLD, 1 << 30)
LIBC.mallopt(M_TOP_PAD, 16 << 20)
LIBC.mallopt(M_MMAP_THRESHOLD, 32 << 20)

DEVICE_DESCRIPTOR = bytes(
    [18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x03, 0x04, 0x01, 0x60, 0x00, 0x06, 1, 2, 3, 1]
)
CONFIG_DESCRIPTOR = bytes(
    [9, 2, 32, 0, 1, 1, 0, 0xA0, 45]  # configuration 1, one interface
    + [9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2]  # vendor-specific, two endpoints
    + [7, 5, ENDPOINT_IN, 2, PACKET, 0, 0]  # bulk IN, 64-byte packets
    + [7, 5, ENDPOINT_OUT, 2, PACKET, 0, 0]  # bulk OUT
)

# FTDI vendor requests.
SIO_RESET = 0
SIO_POLL_MODEM_STATUS = 5
SIO_SET_EVENT_CHAR = 6  # value: the character | enabled << 8
SIO_SET_LATENCY_TIMER = 9
SIO_GET_LATENCY_TIMER = 10
TCOFLUSH = 1  # SIO_RESET value: drop what the host sent, not yet sent out
TCIFLUSH = 2  # SIO_RESET value: drop what waits for the host

RECORD = """P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: DEVNAME={node}
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: BUSNUM=001
E: DEVNUM=002
E: PRODUCT=403/6001/600
A: busnum=1
A: devnum=2
A: speed=12
A: bConfigurationValue=1
A: bcdDevice=0600
A: idVendor=0403
A: idProduct=6001
H: descriptors={descriptors}
"""


# umockdev calls the handler from its own thread, which Python knows only
# while a call lasts: each call would make and drop the thread's state, some
# 10 us of every ioctl. Taken once more and never given back, it is kept.
KEPT_THREADS = set()


def keep_thread_state():
    thread = threading.get_ident()
    if thread not in KEPT_THREADS:
        ctypes.pythonapi.PyGILState_Ensure()
        KEPT_THREADS.add(thread)


# A sleep here ends some 30 us late (a virtual machine's timer interrupt):
# the last of a wait is spent awake.
SLEEP_LATE_S = 0.00005


def wait_until(t):
    left = t - time.monotonic()
    if left > SLEEP_LATE_S:
        time.sleep(left - SLEEP_LATE_S)
    while time.monotonic() < t:
        pass


def string_descriptor(text):
    encoded = text.encode("utf-16-le")
    return bytes([2 + len(encoded), 3]) + encoded


class Urb:
    def __init__(self, client, data, buffer, endpoint, length, address, start):
        self.client = client  # the open device it was submitted on
        self.data = data  # the resolved struct, written back on reap
        self.buffer = buffer
        self.endpoint = endpoint
        self.length = length
        self.address = address  # the client's address, for DISCARDURB
        self.start = start  # submitted
        self.packets = bytearray()  # IN packets sent so far, timing model
        self.flushed = False  # an event character sent some of them
        self.done = None  # when its last packet has crossed
        self.reaped_at = 0.0  # its reap completes no sooner


class Ft232r(UMockdev.IoctlBase):
    """The chip. Create, then start(); stop() when done."""

    def __init__(self, serial="IVA00001", claim_error=0, scatter_gather=False, timing=False,
                 turnaround=TURNAROUND_S, refuse_requests=None):
        super().__init__()
        self.serial = serial
        self.claim_error = claim_error  # errno for CLAIMINTERFACE, 0 accepts
        # {bRequest: n}: that vendor request is stalled from its nth on (1-based),
        # as chips from other makers refuse requests that FTDI's take.
        self.refuse_requests = dict(refuse_requests or {})
        self.request_counts = collections.Counter()  # vendor requests by bRequest
        self.refused_requests = []  # (request, value) stalled, in arrival order
        self.capabilities = CAPABILITIES | (BULK_SCATTER_GATHER if scatter_gather else 0)
        self.timing = timing
        self.turnaround = turnaround if timing else 0.0
        self.epoch = time.monotonic()  # slot 0 of frame 0 starts here
        # One lock guards all below. Each wait has its own condition, so that
        # a URB wakes only the thread it concerns: every needless wake-up of a
        # Python thread costs the handler the interpreter's lock.
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)  # the far end: data, a reader
        self.tick = threading.Condition(self.lock)  # the timer thread: work to time
        self.awaiting_reader = False  # wait_for_reader() waits
        self.wanted = None  # the bytes receive() waits for
        self.answering = False  # the far end has received since it last sent
        self.decided = 0.0  # bytes that arrive later cannot change what was sent
        self.to_host = bytearray()  # bytes from the far end not yet sent
        self.arrivals = collections.deque()  # [time, end, flush end] for to_host
        self.taken = 0  # bytes of the far end's stream sent or dropped
        self.received = 0  # bytes of the far end's stream so far
        self.from_host = bytearray()
        self.last_to_client = -1.0  # when the far end got its last byte
        self.latency_ms = 16
        self.event_char = None  # the byte that sends the buffer, None when off
        self.last_packet = time.monotonic()
        self.pending_in = []
        self.pending_out = collections.deque()  # (due, urb, bytes) in bus order
        self.finishing = collections.deque()  # IN URBs sent, until their end
        self.bus_free = 0  # packet slot from which the bus is free
        self.out_urbs = 0
        self.out_transfers = 0  # URBs that do not continue the one before
        self.reapable = collections.deque()
        self.vendor_requests = []  # (request, value) in arrival order
        self.clients = []
        self.latest_client = None  # the device opened last
        self.status_only = 0  # IN transfers answered with no data
        # IN transfers by what ended them: "full" (the URB's length),
        # "event" (the event character), "timer", "status" (status only).
        self.in_sent = collections.Counter()
        self.fail_reads = False
        self.stopped = False
        self.testbed = None
        self.fifo = -1
        self.fifo_full = False
        self.timer = threading.Thread(target=self._run_timer, daemon=True)

    # --- the testbed ---------------------------------------------------

    def start(self):
        self.testbed = UMockdev.Testbed.new()
        descriptors = (DEVICE_DESCRIPTOR + CONFIG_DESCRIPTOR).hex().upper()
        self.testbed.add_from_string(RECORD.format(descriptors=descriptors, node=NODE))
        self._make_node_a_fifo()
        self.testbed.attach_ioctl(NODE, self)
        self.timer.start()
        return self

    def stop(self):
        with self.cond:
            self.stopped = True
            self.cond.notify_all()
            self.tick.notify()
        self.timer.join(timeout=5)
        self.testbed.detach_ioctl(NODE)
        with self.cond:
            self.pending_in, self.reapable, self.latest_client = [], collections.deque(), None
            self.pending_out, self.finishing = collections.deque(), collections.deque()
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
        """The far end sends: under the timing model the bytes reach the
        chip no sooner than the turnaround after the last byte it got. An
        answer to what it received (a send after receive()) reaches it just
        then, however late this thread ran, unless the chip has already sent
        a packet after that time without them."""
        if not data:
            return
        with self.cond:
            answer = self.last_to_client + self.turnaround
            if self.answering and self.timing:
                arrival = max(answer, self.decided + 1e-7)
            else:
                arrival = max(time.monotonic(), answer)
            self.answering = False
            if self.arrivals:
                arrival = max(arrival, self.arrivals[-1][0])
            start = self.received
            self.to_host += data
            self.received += len(data)
            flush = 0
            if self.event_char is not None:
                last = data.rfind(bytes([self.event_char]))
                flush = start + last + 1 if last >= 0 else 0
            self.arrivals.append([arrival, self.received, flush])
            self.tick.notify()

    def receive(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.from_host) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    self.wanted = None
                    raise AssertionError(
                        "waited for %d bytes, got %d: %r"
                        % (count, len(self.from_host), bytes(self.from_host[:64]))
                    )
                self.wanted = count
                self.cond.wait(left)
            self.wanted = None
            self.answering = True
            data = bytes(self.from_host[:count])
            del self.from_host[:count]
            return data

    def pending_output(self):
        with self.cond:
            return bytes(self.from_host)

    def wait_for_reader(self, timeout=20):
        """Waits until the program that opened the chip last has a bulk read
        waiting: it has configured the chip and waits for the client."""
        deadline = time.monotonic() + timeout
        with self.cond:
            self.awaiting_reader = True
            while not any(u.client == self.latest_client for u in self.pending_in):
                left = deadline - time.monotonic()
                if left <= 0:
                    self.awaiting_reader = False
                    raise AssertionError("the host never read from the chip")
                self.cond.wait(left)
            self.awaiting_reader = False

    def break_reads(self):
        """IN transfers fail, as when the chip is pulled out, until the next
        program opens the chip."""
        with self.cond:
            self.fail_reads = True
            self.tick.notify()

    # --- ioctls --------------------------------------------------------------

    def do_handle_ioctl(self, client):
        now = time.monotonic()
        keep_thread_state()
        try:
            self._handle(client, client.get_request(), client.get_arg(), now)
        except GLib.Error:
            pass  # the program went away in the middle of the call
        return True

    def _handle(self, client, request, arg, now):
        if request == SUBMITURB:
            self._submit(client, arg, now)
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
            self.pending_in = [u for u in self.pending_in if u.client == client]
            self.pending_out = collections.deque(
                entry for entry in self.pending_out if entry[1].client == client)
            self.reapable = collections.deque(u for u in self.reapable if u.client == client)
            self.finishing = collections.deque(u for u in self.finishing if u.client == client)
            self._client_blocks()

    # A kernel takes a URB at once; reading it and its buffer from the program
    # are round trips through umockdev that no real host makes, so the URB
    # counts as submitted when the ioctl came.
    def _submit(self, client, arg, now):
        address = struct.unpack("<Q", arg.retrieve()[:8])[0]
        data = arg.resolve(0, URB_SIZE)
        fields = data.retrieve()
        kind, endpoint = fields[0], fields[1]
        flags = struct.unpack_from("<I", fields, URB_FLAGS)[0]
        length = struct.unpack_from("<i", fields, URB_BUFFER_LENGTH)[0]
        buffer = data.resolve(URB_BUFFER, length) if length > 0 else None
        urb = Urb(client, data, buffer, endpoint, length, address, now)
        with self.cond:
            if kind == URB_TYPE_CONTROL:
                self._control(urb)
            elif endpoint == ENDPOINT_OUT:
                self.out_urbs += 1
                self.out_transfers += not flags & URB_BULK_CONTINUATION
                payload = buffer.retrieve()[:length] if buffer else b""
                if self.timing:
                    self._schedule_out(urb, payload, now)
                    self.tick.notify()
                else:
                    self._to_far_end(payload)
                    self._finish(urb, 0, length)
            elif endpoint == ENDPOINT_IN:
                self.pending_in.append(urb)
                if not self.timing:
                    self._poll_at_once(now)  # what it can take, at once
                if self.pending_in:
                    self.tick.notify()
                if self.awaiting_reader:
                    self.cond.notify_all()
            else:
                self._finish(urb, -errno.EPIPE, 0)
        client.complete(0, 0)

    # Called with the lock held: bytes the host wrote reach the far end.
    def _to_far_end(self, payload):
        self.from_host += payload
        if self.wanted is not None and len(self.from_host) >= self.wanted:
            self.cond.notify_all()

    def _reap(self, client, arg):
        with self.cond:
            urb = next((u for u in self.reapable if u.client == client), None)
            if urb is not None:
                self.reapable.remove(urb)
            if not self.reapable:
                self._client_blocks()
        if urb is None:
            client.complete(-1, errno.EAGAIN)
            return
        # The argument is the address of the client's URB pointer.
        arg.resolve(0, 8).set_ptr(0, urb.data)
        wait_until(urb.reaped_at)
        client.complete(0, 0)

    # An IN transfer that has sent packets under the timing model completes
    # with them, as one the host controller had finished: no byte is lost.
    def _discard(self, client, arg):
        address = struct.unpack("<Q", arg.retrieve()[:8])[0]
        found = False
        with self.cond:
            ours = [u for u in self.pending_in + list(self.finishing) + [
                e[1] for e in self.pending_out] if u.client == client and u.address == address]
            urb = ours[0] if ours else None
            if urb in self.pending_in:
                self.pending_in.remove(urb)
                if urb.packets:
                    self._count_in(urb, urb.packets, urb.flushed)
            elif urb in self.finishing:
                self.finishing.remove(urb)
            elif urb is not None:
                self.pending_out = collections.deque(e for e in self.pending_out if e[1] != urb)
            if urb is not None and urb.packets:
                self._finish(urb, 0, len(urb.packets), bytes(urb.packets))
            elif urb is not None:
                self._finish(urb, -errno.ENOENT, 0)
                found = True
        client.complete(0 if found else -1, 0 if found else errno.EINVAL)

    # Called with the lock held: the URB becomes reapable.
    def _finish(self, urb, status, actual, payload=b"", offset=0, at=0.0):
        urb.reaped_at = at
        if payload:
            urb.buffer.update(offset, payload)
        urb.data.update(URB_STATUS, struct.pack("<i", status))
        urb.data.update(URB_ACTUAL_LENGTH, struct.pack("<i", actual))
        self.reapable.append(urb)
        self._client_wakes()

    # --- control transfers: 8 setup bytes, then the data stage -------------

    def _control(self, urb):
        setup = urb.buffer.retrieve()[:8]
        request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
        reply = b""
        if request_type in (0x40, 0xC0):
            self.request_counts[request] += 1
            refused_from = self.refuse_requests.get(request)
            if refused_from is not None and self.request_counts[request] >= refused_from:
                self.refused_requests.append((request, value))
                self._finish(urb, -errno.EPIPE, 0)  # a STALL
                return
        if request_type == 0x80 and request == 6:  # GET_DESCRIPTOR
            reply = self._descriptor(value >> 8, value & 0xFF)
        elif request_type == 0x80 and request == 8:  # GET_CONFIGURATION
            reply = b"\x01"
        elif request_type == 0x40:
            self._vendor_out(request, value)
        elif request_type == 0xC0:
            reply = self._vendor_in(request, length)
        reply = reply[:length]
        self._finish(urb, 0, len(reply), reply, 8)

    def _descriptor(self, kind, index):
        if kind == 1:
            return DEVICE_DESCRIPTOR
        if kind == 2:
            return CONFIG_DESCRIPTOR
        if kind == 3:
            strings = {0: b"\x04\x03\x09\x04", 1: "FTDI", 2: "FT232R USB UART", 3: self.serial}
            found = strings.get(index, "")
            return found if isinstance(found, bytes) else string_descriptor(found)
        return b""

    def _vendor_out(self, request, value):
        self.vendor_requests.append((request, value))
        if request == SIO_RESET and value == TCIFLUSH:
            self.decided = max(self.decided, time.monotonic())
            self._take(self._held(self.decided)[0])  # what has arrived
        elif request == SIO_SET_EVENT_CHAR:
            self.event_char = value & 0xFF if value & 0x100 else None
        elif request == SIO_RESET and value == TCOFLUSH:
            self.from_host.clear()
        elif request == SIO_SET_LATENCY_TIMER:
            self.latency_ms = value & 0xFF

    def _vendor_in(self, request, length):
        if request == SIO_POLL_MODEM_STATUS:
            return MODEM_STATUS
        if request == SIO_GET_LATENCY_TIMER:
            return bytes([self.latency_ms])
        return bytes(length)

    # --- the far end's bytes in the chip -----------------------------------

    # Called with the lock held: the bytes held at time t, and whether an
    # event character among them is still to be sent.
    def _held(self, t):
        end, flush = self.taken, False
        for arrival, chunk_end, chunk_flush in self.arrivals:
            if arrival > t:
                break
            end = chunk_end
            flush = flush or chunk_flush > self.taken
        return end - self.taken, flush

    def _take(self, count):
        data = bytes(self.to_host[:count])
        del self.to_host[:count]
        self.taken += count
        while self.arrivals and self.arrivals[0][1] <= self.taken:
            self.arrivals.popleft()
        return data

    # --- bulk OUT under the timing model: packet slots of the frames ----------

    def _slot_at(self, t):
        """The first slot that starts at or after t."""
        return math.ceil((t - self.epoch) / SLOT_S - 1e-9)

    def _slot_time(self, slot):
        return self.epoch + slot * SLOT_S

    # Called with the lock held.
    def _schedule_out(self, urb, payload, now):
        start = max(self.bus_free, self._slot_at(now))
        self.bus_free = start + max(1, -(-len(payload) // PACKET))
        self.pending_out.append((self._slot_time(self.bus_free), urb, payload))

    def _complete_out(self, now):
        while self.pending_out and self.pending_out[0][0] <= now + EARLY_S:
            due, urb, payload = self.pending_out.popleft()
            self._to_far_end(payload)
            self.last_to_client = due
            self._finish(urb, 0, len(payload), at=due)

    def _run_timer(self):
        with self.tick:
            while not self.stopped:
                now = time.monotonic()
                self._complete_out(now)
                self._complete_in_timed(now)
                waits = [self._poll_timed(now) if self.timing else self._poll_at_once(now)]
                if self.pending_out:
                    waits.append(self.pending_out[0][0] - EARLY_S - now)
                if self.finishing:
                    waits.append(self.finishing[0].done - EARLY_S - now)
                waits = [w for w in waits if w is not None]
                self.tick.wait(max(0.0, min(waits)) if waits else None)

    # --- bulk IN without the timing model: whole packets at once ---------------

    def _poll_at_once(self, now):
        wait = None
        for urb in list(self.pending_in):
            held, flush = self._held(now)
            capacity = max(1, urb.length // PACKET) * (PACKET - 2)
            if self.fail_reads or held >= capacity or flush:
                due = now
            else:
                due = self.last_packet + self.latency_ms / 1000.0
            if due <= now:
                self.pending_in.remove(urb)
                self._complete_in_at_once(urb, now, flush)
            else:
                wait = due - now if wait is None else min(wait, due - now)
        return wait

    def _complete_in_at_once(self, urb, now, flush):
        if self.fail_reads:
            self._finish(urb, -errno.EPROTO, 0)
            return
        packets = bytearray()
        for _ in range(max(1, urb.length // PACKET)):
            held, _ = self._held(now)
            chunk = self._take(min(held, PACKET - 2))
            packets += MODEM_STATUS + chunk
            if len(chunk) < PACKET - 2:
                break  # a short packet ends the transfer
        self.last_packet = now
        self._count_in(urb, packets, flush)
        self._finish(urb, 0, len(packets), bytes(packets))

    def _count_in(self, urb, packets, flush):
        if len(packets) == len(MODEM_STATUS):
            self.status_only += 1
            self.in_sent["status"] += 1
        elif len(packets) == max(1, urb.length // PACKET) * PACKET:
            self.in_sent["full"] += 1
        else:
            self.in_sent["event" if flush else "timer"] += 1

    # --- bulk IN under the timing model: one packet a slot ----------------------

    # The IN transfer submitted first is polled from its submission on; each
    # of its packets takes the first free slot in which the chip has one to
    # send. A packet is decided in model time, from the bytes that had
    # arrived when its slot began, so a late wake-up of this thread delays
    # no modelled packet, only what the host sees.
    def _poll_timed(self, now):
        while self.pending_in:
            urb = self.pending_in[0]
            if self.fail_reads:
                self.pending_in.pop(0)
                self._finish(urb, -errno.EPROTO, 0)
                continue
            slot = self._next_in_slot(urb)
            if slot is None:
                return None  # nothing to send before more bytes arrive
            t = self._slot_time(slot)
            if t > now:
                return t - now
            held, flush = self._held(t)
            chunk = self._take(min(held, PACKET - 2))
            urb.packets += MODEM_STATUS + chunk
            urb.flushed = urb.flushed or flush
            self.bus_free = slot + 1
            self.last_packet = self.decided = t
            full = len(urb.packets) >= max(1, urb.length // PACKET) * PACKET
            if len(chunk) < PACKET - 2 or full:
                self.pending_in.pop(0)
                urb.done = self._slot_time(slot + 1)
                self._count_in(urb, urb.packets, urb.flushed)
                self.finishing.append(urb)  # in order of their ends
                self._complete_in_timed(now)
        return None

    def _next_in_slot(self, urb):
        """The slot of the chip's next packet for this transfer, from what
        is held and on its way; None when only more bytes can bring one."""
        first = max(self.bus_free, self._slot_at(urb.start))
        candidates = [self.last_packet + self.latency_ms / 1000.0]
        if self.taken < self.received:
            for arrival, end, flush in self.arrivals:
                if end - self.taken >= PACKET - 2 or flush > self.taken:
                    candidates.append(arrival)
                    break
        return max(first, self._slot_at(min(candidates)))

    def _complete_in_timed(self, now):
        while self.finishing and self.finishing[0].done <= now + EARLY_S:
            urb = self.finishing.popleft()
            self._finish(urb, 0, len(urb.packets), bytes(urb.packets), at=urb.done)


def ideal_cycle(exchanges, latency_s, event_char=True, turnaround=TURNAROUND_S, rounds=4):
    """The bus's own limit under the timing model: the seconds a round of
    exchanges takes with the best host the chip allows, one whose IN
    transfer always waits and whose reply leaves as one transfer the moment
    the request's last packet has crossed. exchanges: (request bytes, reply
    bytes) pairs in order, each request ending in the event character when
    event_char, else waiting for the latency timer. Packets of both
    directions take slots as in Ft232r; the last of rounds is measured."""
    free = 0  # the first free slot
    last_packet = -latency_s  # time of the chip's last IN packet
    ready = 0.0  # when the far end's request has arrived
    round_start = 0.0

    def packet(at):  # an IN packet at the first free slot at or after at
        nonlocal free, last_packet
        slot = max(free, math.ceil(at / SLOT_S - 1e-9))
        free, last_packet = slot + 1, slot * SLOT_S
        return slot

    for _ in range(rounds):
        round_start = ready
        for request, reply in exchanges:
            # Status-only packets while the request is on its way.
            while max(free * SLOT_S, last_packet + latency_s) < ready:
                packet(last_packet + latency_s)
            full, rest = divmod(request, PACKET - 2)
            slot = None
            for _ in range(full):  # full packets go at once
                slot = packet(ready)
            if rest:
                slot = packet(ready if event_char else max(ready, last_packet + latency_s))
            free = slot + 1 + max(1, -(-reply // PACKET))  # the reply, back to back
            ready = free * SLOT_S + turnaround
    return ready - round_start
