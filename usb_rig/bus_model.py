# SPDX-License-Identifier: MIT
"""A full-speed USB bus between a host and an FTDI chip, in virtual time.

The emulated chip (ft232r_emulator.py) hands this model every URB the host
submits, reaps and discards, and every byte its far end (the client) sends
and waits for; the model tells the chip when each packet crosses. Its clock
advances only by the model: the time this rig takes to do its part never
enters a figure, nor, but where charged (below), the program's, so that a
run of the transfer scheme alone gives the same figures on any machine,
however loaded. This is the one description of the model; the bench's
results and docs/DEVELOPING.md give its parameters and point here.

What takes time, in ticks of 1/19000 ms (a packet slot is 1000 ticks):
- Frames of 1 ms with 19 slots of one 64-byte bulk packet, which the packets
  of both directions share in the order they come. An OUT transfer takes
  its packets' slots back to back from the first free slot after its
  submission; a control transfer takes CONTROL_SLOTS (one more with a data
  stage) and its setting holds from its end.
- An IN transfer polls the chip in every free slot from its submission on.
  The chip sends a packet (2 status bytes, up to 62 data bytes) when it
  holds 62 bytes, or an event character has arrived that it has not sent
  yet, or its latency timer has run out, counted from its last packet
  (status-only ones included); else it answers NAK, which takes no slot
  here. A short packet, or the transfer's whole length, completes it at the
  end of its slot.
- The host takes HOST_TURNAROUND from a completed transfer to its next
  submission (the transfer scheme alone: whatever the program takes never
  counts). Charged (charge=True), it takes a kernel part (host_turnaround:
  the interrupt and the wake-up) plus the program's own time since it
  reaped that completion, as the chip gives it with each submission
  (urb.own_s, measured inside the program by usb_rig/own_time.cpp,
  every ioctl's time left out, since the rig answers those).
- The client (Client) answers its turnaround after the last byte it waited
  for, the request arriving whole or one byte at a time.
Not modelled: NAKs' bus time, the chip's buffer sizes and overrun, and the
serial side's rate for the chip's replies to the client.

The model is conservative: it decides a slot only once neither the host nor
the client can still act before it. After a completion the host is waited
for (its next submission is due one host turnaround later), and so is the
client once it has what it waited for (its request is due one turnaround
later) or while it sends; a client that waits for bytes, or a host that
waits for a transfer, lets the model run. Runs with nothing to wait for
but the latency timer (an idle link) are paced to the real clock, so that
an idle server wakes as often a second as over a real chip. With
real_time=True every decision is so paced, from the last input on: the bus
then takes at least its own time on the real clock too, for a disk that the
kernel reads ahead of the program in real time meanwhile. It is exact for
a host that makes each transfer one URB (bulk scatter-gather) and waits for
it; the queued URBs of a host without it may be late.

ideal_time() runs the same model with an ideal host instead of a program:
the bus's own limit for a client's exchanges.
"""

import heapq
import threading
import time

from .ftdi_packets import DATA_PER_PACKET, PACKET, STATUS

TICKS_PER_SLOT = 1000
SLOTS_PER_FRAME = 19
TICKS_PER_SECOND = 1000 * SLOTS_PER_FRAME * TICKS_PER_SLOT
IN_SIZE = 65536  # an ideal host's IN transfer, as the server configures it
CONTROL_SLOTS = 2  # setup and status stages
NEVER = float("inf")


def ticks(seconds):
    return round(seconds * TICKS_PER_SECOND)


def seconds(t):
    return t / TICKS_PER_SECOND


# A desktop's host turnaround, from one completed transfer to its next
# submission: the host controller's interrupt (Linux's xHCI driver moderates
# them to one per 40 us), libusb waking the program's thread and reaping, and
# the next submission, some 10 us of system calls.
HOST_TURNAROUND = ticks(50e-6)

# A client's bytes crossing one at a time: a UART at 1 Mbaud, 8N1, 10 bits a
# byte (the chip's UART goes up to 3 Mbaud).
BYTE_S = 10e-6

# Real seconds after which a host or client that has not acted is no longer
# waited for (a program that ended, a test that waits without saying so);
# each such case counts in BusModel.late.
GRACE_S = 2.0


class Client:
    """The client's timing: it answers turnaround_s after the last byte it
    waited for; its request then arrives whole (byte_s None) or one byte
    each byte_s."""

    def __init__(self, turnaround_s=0.0002, byte_s=None):
        self.turnaround_s = turnaround_s
        self.byte_s = byte_s
        self.turnaround = ticks(turnaround_s)
        self.byte = ticks(byte_s) if byte_s else 0

    def label(self):
        arrival = "whole" if not self.byte_s else "%g µs/B" % (self.byte_s * 1e6)
        return "%g ms, %s" % (self.turnaround_s * 1000, arrival)


DEFAULT_CLIENT = Client()


def slot_at(t):
    """The first slot that starts at or after t."""
    return -(-t // TICKS_PER_SLOT)


class BusModel:
    """The bus in virtual time. attach() a chip, which calls the host's and
    the far end's methods below with its lock held; the model calls back:
    chip.arrive(data, flags) (bytes reach the chip; gives the indices of
    those that were its event character), chip.held() -> (count, an event
    character among them), chip.take(n), chip.latency_ms, chip.fail_reads,
    chip.in_done(urb), chip.out_done(urb, t), chip.control_done(urb),
    chip.far_available(), chip.delivered_at(count)."""

    def __init__(self, client=DEFAULT_CLIENT, host_turnaround=HOST_TURNAROUND, pace=True,
                 charge=False, real_time=False, grace_s=GRACE_S):
        self.client = client
        self.host_turnaround = host_turnaround  # charged: the kernel's part alone
        self.pace = pace
        self.charge = charge  # the program's own time since the completion counts
        self.real_time = real_time  # every decision paced to the real clock
        self.grace_s = grace_s
        self.own = []  # charged: (length of the trace then, own seconds) per submission
        self.chip = None
        self.cond = None
        self.now = 0  # every decision before it is made
        self.events = []  # heap: (t, order, kind, what)
        self.order = 0
        self.reserved = []  # [first slot, end slot) of OUT and control transfers
        self.in_free = 0  # the slot after the chip's last IN packet
        self.last_packet = 0
        self.pending_in = []  # IN URBs in submission order
        self.in_flight = 0  # arrivals not yet processed
        self.host_seen = None  # the host's last completion, None before any
        self.host_owes = None  # [due, since] while its next submission is due
        self.far_last = None  # ("recv", t) or ("send", next start); None: idle
        self.far_owes = None  # [due, since] while the client's next bytes are due
        self.far_wanted = None  # bytes the client waits for
        self.anchor = (0, time.monotonic())  # pacing: (t, real) at the last input
        self.trace = []  # the client's side: ("send", t, data, info), ("recv", t, count)
        self.late = 0
        self.due = None  # the real time of the next paced decision
        self.stopped = False
        self.thread = None

    def attach(self, chip, lock):
        self.chip = chip
        self.cond = threading.Condition(lock) if lock is not None else None
        return self

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        with self.cond:
            self.stopped = True
            self.cond.notify_all()
        if self.thread is not None:
            self.thread.join(timeout=5)

    # --- the host ---------------------------------------------------------

    def _host_time(self, own_s):
        if self.host_seen is None:
            return self._vnow()
        own = ticks(own_s) if self.charge and own_s is not None else 0
        return self._not_before(self.host_seen + self.host_turnaround + own)

    def submit(self, urb):
        """urb.kind: "in", "out" (urb.payload) or "control" (urb.data_stage);
        urb.own_s: the program's own time since the completion it reaped
        last, None when not measured."""
        own_s = getattr(urb, "own_s", None)
        urb.submitted = self._host_time(own_s)
        if self.charge and own_s is not None:
            self.own.append((len(self.trace), own_s))
        self.host_owes = None
        self._input()
        if self.real_time:
            self.anchor = (max(self.now, urb.submitted), self.anchor[1])
        if urb.kind == "in":
            if self.chip.fail_reads:
                self.chip.in_failed(urb)
                return
            self.pending_in.append(urb)
        else:
            slots = max(1, -(-len(urb.payload) // PACKET)) if urb.kind == "out" else \
                CONTROL_SLOTS + (1 if urb.data_stage else 0)
            first = self._free_from(max(slot_at(urb.submitted), self.in_free,
                                        max((end for _, end in self.reserved), default=0)))
            self.reserved.append((first, first + slots))
            self._event((first + slots) * TICKS_PER_SLOT, urb.kind, urb)
        self.advance()

    def reap_found_nothing(self, waits):
        """The host reaped and found nothing; waits: it still has URBs that
        have not completed, so it waits for them and owes nothing."""
        if waits:
            self.host_owes = None
            self.advance()

    def discard(self, urb):
        """The host cancels urb; True when the model still had it."""
        found = False
        if urb in self.pending_in:
            self.pending_in.remove(urb)
            found = True
        else:
            kept = [e for e in self.events if e[3] is not urb]
            found = len(kept) != len(self.events)
            if found:
                self.events = kept
                heapq.heapify(self.events)
        if found:
            self._completed(self._vnow())
        return found

    def host_gone(self):
        """Another program opened the chip: the last one's URBs are dropped."""
        self.pending_in = []
        self.events = [e for e in self.events if e[2] == "arrive"]
        heapq.heapify(self.events)
        self.host_seen, self.host_owes = None, None
        self.advance()

    def broken(self):
        """The chip's reads fail from now on, at once."""
        for urb in self.pending_in:
            self.chip.in_failed(urb)
        self.pending_in = []
        self.host_owes = self.far_owes = None
        self.advance()

    # --- the client ---------------------------------------------------------

    def far_send(self, data, flags=None, latency_ms=None):
        """The client sends data: after its turnaround when it answers what
        it received, right after its last bytes when it sends on, else now.
        flags, latency_ms: as given, not as the chip has them (ideal_time)."""
        last = self.far_last
        if last is None:
            start = self._vnow()
        elif last[0] == "recv":
            start = self._not_before(last[1] + self.client.turnaround)
        else:
            start = self._not_before(last[1])
        info = {"flags": flags, "latency_ms": latency_ms}
        self.trace.append(("send", start, bytes(data), info))
        step = self.client.byte
        if step:
            for i in range(len(data)):
                self._event(start + (i + 1) * step, "arrive", (data[i:i + 1], info, i))
            nxt = start + len(data) * step
        else:
            self._event(start, "arrive", (bytes(data), info, 0))
            nxt = start
        self.in_flight += len(data) if step else 1
        self.far_last = ("send", nxt)
        self.far_owes = [nxt, time.monotonic()]
        self._input()
        self.advance()

    def far_receive(self, count):
        """The client wants count bytes: True when they are there (it then
        answers one turnaround after the last of them), else it waits."""
        if self.chip.far_available() >= count:
            t = self.chip.delivered_at(count)
            self.far_last = ("recv", t)
            self.far_owes = [t + self.client.turnaround, time.monotonic()]
            self.far_wanted = None
            self.trace.append(("recv", t, count))
            return True
        self.far_wanted = count
        self.far_owes = None
        self._input()
        self.advance()
        return False

    def far_idle(self):
        """The client sends nothing until further notice."""
        self.far_last, self.far_owes, self.far_wanted = None, None, None
        self._input()
        self.advance()

    # --- the model's own work ------------------------------------------------

    def _vnow(self):
        """The model's time now: where it is, or further by the real time
        passed since the last input when it had nothing to wait for."""
        if not self.pace:
            return self.now
        t, real = self.anchor
        return max(self.now, t + ticks(time.monotonic() - real))

    def _not_before(self, t):
        if t < self.now:
            self.late += 1
            return self.now
        return t

    def _input(self):
        self.anchor = (max(self.now, self.anchor[0]), time.monotonic())

    def _event(self, t, kind, what):
        self.order += 1
        heapq.heappush(self.events, (t, self.order, kind, what))

    def _completed(self, t):
        self.host_seen = t if self.host_seen is None else max(self.host_seen, t)
        due = t + self.host_turnaround
        if self.host_owes is None or due < self.host_owes[0]:
            self.host_owes = [due, time.monotonic()]

    def _bound(self):
        bound = NEVER
        real = time.monotonic()
        for name in ("host_owes", "far_owes"):
            owed = getattr(self, name)
            if owed is None:
                continue
            if self.pace and real - owed[1] > self.grace_s:
                self.late += 1
                setattr(self, name, None)
                continue
            bound = min(bound, owed[0])
        return bound

    def _free_from(self, slot):
        moved = True
        while moved:
            moved = False
            for first, end in self.reserved:
                if first <= slot < end:
                    slot, moved = end, True
        return slot

    def _next_in(self):
        """The slot start of the chip's next IN packet, whether it sends by
        the latency timer with nothing held (a paced, idle decision)."""
        if not self.pending_in:
            return NEVER, False
        urb = self.pending_in[0]
        first = max(slot_at(urb.submitted), self.in_free, slot_at(self.now))
        held, flush = self.chip.held()
        if held >= DATA_PER_PACKET or flush:
            return self._free_from(first) * TICKS_PER_SLOT, False
        latency = ticks(self.chip.latency_ms / 1000.0)
        slot = self._free_from(max(first, slot_at(self.last_packet + latency)))
        idle = held == 0 and self.far_owes is None and self.in_flight == 0
        return slot * TICKS_PER_SLOT, idle

    def advance(self):
        """Decides what nothing can change any more; gives the real time at
        which a paced decision is due, or None."""
        self.due = self._advance()
        return self.due

    def _advance(self):
        while True:
            bound = self._bound()
            t_event = self.events[0][0] if self.events else NEVER
            t_in, idle = self._next_in()
            t = min(t_event, t_in)
            if t >= bound or t == NEVER:
                return None
            if self.real_time and self.pace:
                anchor_t, real = self.anchor
                due = real + seconds(t - anchor_t)
                if time.monotonic() < due:
                    return due
            if t_event <= t_in:
                _, _, kind, what = heapq.heappop(self.events)
                self.now = max(self.now, t)
                self._happen(t, kind, what)
                continue
            if idle and self.pace:
                anchor_t, real = self.anchor
                due = real + seconds(t_in - anchor_t)
                if time.monotonic() < due:
                    return due
            self.now = max(self.now, t_in)
            self._in_packet(t_in)

    def _happen(self, t, kind, what):
        if kind == "arrive":
            data, info, index = what
            self.in_flight -= 1
            seen = self.chip.arrive(data, info["flags"], index, info["latency_ms"])
            info.setdefault("seen", []).extend(index + i for i in seen)
            info.setdefault("latency_seen", self.chip.latency_ms)
        elif kind == "out":
            self.reserved = [r for r in self.reserved if r[1] * TICKS_PER_SLOT > t]
            self.chip.out_done(what, t)
            self._completed(t)
            wanted = self.far_wanted
            if wanted is not None and self.chip.far_available() >= wanted:
                self.far_last = ("recv", t)
                self.far_owes = [t + self.client.turnaround, time.monotonic()]
                self.far_wanted = None
                self.chip.far_wakes()
        elif kind == "control":
            self.reserved = [r for r in self.reserved if r[1] * TICKS_PER_SLOT > t]
            self.chip.control_done(what)
            self._completed(t)

    def _in_packet(self, t):
        urb = self.pending_in[0]
        held, flush = self.chip.held()
        data = self.chip.take(min(held, DATA_PER_PACKET))
        urb.packets += STATUS + data
        urb.flushed = urb.flushed or flush
        self.last_packet = t
        self.in_free = t // TICKS_PER_SLOT + 1
        if len(data) < DATA_PER_PACKET or len(urb.packets) >= max(1, urb.length // PACKET) * PACKET:
            self.pending_in.pop(0)
            urb.done = t + TICKS_PER_SLOT
            self.chip.in_done(urb)
            self._completed(urb.done)

    def _run(self):
        with self.cond:
            while not self.stopped:
                due = self.advance()
                wait = 0.25 if due is None else min(0.25, max(0.0, due - time.monotonic()))
                self.cond.wait(wait)

    def wake(self):
        """A paced decision is due: the model's thread looks again."""
        if self.due is not None:
            self.cond.notify()


# --- the bus's own limit: an ideal host -----------------------------------

class _Urb:
    def __init__(self, kind, length=0, payload=b""):
        self.kind, self.length, self.payload = kind, length, payload
        self.packets = bytearray()
        self.flushed = False
        self.data_stage = False
        self.submitted = self.done = 0


class _IdealChip:
    """The chip as ideal_time() needs it: its receive buffer, with the event
    characters given for each request; the replies counted, not kept."""

    def __init__(self, latency_ms):
        self.latency_ms = latency_ms
        self.fail_reads = False
        self.rx = bytearray()
        self.flush_end = 0
        self.got = 0  # reply bytes delivered to the client
        self.got_at = []  # (end, t)
        self.done = []  # completed IN transfers

    def arrive(self, data, flags, index, latency_ms):
        if latency_ms is not None:
            self.latency_ms = latency_ms
        self.rx += data
        for i in range(len(data)):
            if index + i in flags:
                self.flush_end = len(self.rx) - len(data) + i + 1
        return []

    def held(self):
        return len(self.rx), self.flush_end > 0

    def take(self, n):
        data = bytes(self.rx[:n])
        del self.rx[:n]
        self.flush_end = max(0, self.flush_end - n)
        return data

    def in_done(self, urb):
        self.done.append(urb)

    def in_failed(self, urb):
        raise AssertionError("an ideal chip does not fail")

    def out_done(self, urb, t):
        self.got += len(urb.payload)
        self.got_at.append((self.got, t))

    def control_done(self, urb):
        pass

    def far_available(self):
        return self.got

    def delivered_at(self, count):
        return next(t for end, t in self.got_at if end >= count)

    def far_wakes(self):
        pass


def exchanges_of(trace):
    """The client's exchanges in a stretch of a model's trace: (request
    bytes, flagged indices as the chip saw them, the latency timer then,
    reply bytes) for each request and the reply it waited for."""
    found = []
    request, flags, latency, reply = bytearray(), set(), None, 0
    for entry in trace:
        if entry[0] == "send":
            if reply:
                found.append((bytes(request), flags, latency, reply))
                request, flags, latency, reply = bytearray(), set(), None, 0
            info = entry[3]
            flags |= {len(request) + i for i in info.get("seen", [])}
            if latency is None:
                latency = info.get("latency_seen")
            request += entry[2]
        else:
            reply += entry[2]
    if reply:
        found.append((bytes(request), flags, latency, reply))
    return found


def ideal_time(exchanges, client=DEFAULT_CLIENT, latency_ms=2, event_char="last",
               host_turnaround=HOST_TURNAROUND, measure_from=0):
    """Ticks from the end of the reply of exchange measure_from (the first)
    to the end of the last's, under this model, for an ideal host: an IN transfer always
    waiting but for one host turnaround after each completion, and each
    reply one transfer, submitted one host turnaround after the request's
    last byte reached it. exchanges: as exchanges_of() gives them. The chip
    sends each request when its last byte arrives (event_char "last"), or
    at the event characters the chip saw in the run ("seen"), at the
    latency timer it had then."""
    chip = _IdealChip(latency_ms)
    model = BusModel(client, host_turnaround, pace=False).attach(chip, None)
    model.submit(_Urb("in", IN_SIZE))
    wanted = 0  # reply bytes the client has waited for so far
    first_end = None
    for number, (request, seen, latency, reply) in enumerate(exchanges):
        flags = {len(request) - 1} if event_char == "last" else seen
        model.far_send(request, flags, None if event_char == "last" else latency)
        wanted += reply
        need = len(request)
        idle_turns = 0
        while not model.far_receive(wanted):
            idle_turns += 1
            while chip.done:
                urb = chip.done.pop(0)
                idle_turns = 0
                need -= len(urb.packets) - len(STATUS) * -(-len(urb.packets) // PACKET)
                if need <= 0:
                    model.submit(_Urb("out", payload=bytes(reply)))
                    need = NEVER
                model.submit(_Urb("in", IN_SIZE))
            if model.host_owes is not None:
                model.reap_found_nothing(True)  # a reply's end: a read is waiting
            if idle_turns > 3:
                raise AssertionError("the ideal host stalled at exchange %d" % number)
        if number == measure_from:
            first_end = model.far_last[1]
    return model.far_last[1] - first_end
