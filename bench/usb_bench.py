#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The usb section of make bench: ivadi-serve over the real libusb and
libftdi1 through the emulated FT232R, over the usb link and over the d2xx link
(the fake driver library whose far end is the same chip through libftdi1),
with the bus model's virtual time (usb_rig/bus_model.py), against the bus's
own limit for each exchange and against an earlier build of the server.

  usb_bench.py --server PATH --before PATH --chip-library DIR --work DIR
               --own-time SHIM --results FILE [--links usb,d2xx]

--before is any other build of ivadi-serve (make bench gives the earlier
release; a build with one change left out measures that change). Appends
its tables to FILE (results.md, as ivadi-bench wrote it) and writes
DIR/usb-throughput.dat for the plot.

Every figure is the model's: the bytes or entries of a run of exchanges over
the virtual time from the reply before the first to the reply of the last.
The rows of the transfer scheme alone give the same figures on any machine;
the charged rows add the server's own time, measured in its process by the
own-time shim (--own-time), at two kernel parts, three runs each. The limits
are bus_model.ideal_time() for the same exchanges of the same client: with
the chip sending each request when its last byte arrives (the bus limit), or
at the event characters the chip had in the run (the limit under the
server's event-character scheme). The server's CPU time, from the kernel's
accounting of its process, is also measured on the real clock.
"""

import argparse
import bisect
import collections
import glob
import os
import re
import struct
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir))
from usb_rig import bus_model as bus  # noqa: E402
from usb_rig import rig  # noqa: E402

emulator = rig.load_emulator()

LISTING_ENTRIES = 64
DATA_SIZE = 4 * 1048576
# The requests of each case, after one that is not measured.
READS = [(512, 300), (4096, 100), (65536, 16), (1048576, 3)]
WALKS = 3
CLIENTS = [bus.Client(0.0002), bus.Client(0.001), bus.Client(0.0002, bus.BYTE_S),
           bus.Client(0.001, bus.BYTE_S)]
RATIO_GOAL = 0.97  # of the bus limit, default client, every row of both links
# The host's kernel part of a turnaround, charged with the server's own time:
# 40 us, the xHCI driver's interrupt moderation interval (the most it delays
# an interrupt; the wake-up of a busy desktop fits in it); 100 us, a machine
# whose idle CPU must first leave a deep sleep state, and schedule the server.
KERNEL_PARTS = [40e-6, 100e-6]
REPEATS = 3  # runs of each charged row, for its spread
CHARGED_GOAL = 0.97  # of the bus limit at 40 us, default client, 4 KiB and larger
OWN_GOAL_US = 10  # the server's own time per exchange, median, up to 4 KiB
EDGE_CASES = [512, "walk"]  # rows that sit near a slot edge: shown with it
IDLE_MOST = 70  # wake-ups a second of an idle usb server
LINKS = ["usb", "d2xx"]
WIDTH = 100  # results.md's lines at most
PROSE = 96  # its paragraphs' lines, with room for a figure longer than this run's


def label(size):
    if size >= 1048576:
        return "%d MiB" % (size // 1048576)
    if size >= 1024:
        return "%d KiB" % (size // 1024)
    return "%d B" % size


def make_data(work):
    path = os.path.join(work, "usb-data.bin")
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(DATA_SIZE))
    if not os.path.exists(path) or os.path.getsize(path) != DATA_SIZE:
        with open(path, "wb") as f:
            f.write(data)
    listed = os.path.join(work, "usb-listed")
    os.makedirs(listed, exist_ok=True)
    for i in range(LISTING_ENTRIES):
        open(os.path.join(listed, "entry-%04d" % i), "ab").close()
    return path, data, listed


def cpu_ns(pid):
    """The CPU time of every thread of the process so far (schedstat)."""
    total = 0
    for stat in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            total += int(open(stat).read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def own_per_exchange(trace, own, start):
    """The server's own seconds in each exchange from the trace's index
    start on: the sum of what was charged to its submissions, each counted
    in the exchange whose request came last before it."""
    starts = [i for i, e in enumerate(trace)
              if e[0] == "send" and (i == 0 or trace[i - 1][0] == "recv")]
    sums = collections.Counter()
    for length, own_s in own:
        number = bisect.bisect_left(starts, length) - 1
        if number >= 0:
            sums[number] += own_s
    return [sums[number] for number, first in enumerate(starts) if first >= start]


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Stretch:
    """A measured run of exchanges: from the last reply before it (the
    trace's mark) to its own last reply, and the server's CPU meanwhile."""

    def __init__(self, chip, pid):
        self.chip, self.pid = chip, pid
        self.first = len(chip.model.trace)  # the exchange before, not measured

    def begin(self):
        self.start = len(self.chip.model.trace)
        self.cpu = cpu_ns(self.pid)

    def end(self, amount, exchanges):
        trace = self.chip.model.trace
        start_t = [e[1] for e in trace[:self.start] if e[0] == "recv"][-1]
        end_t = [e[1] for e in trace if e[0] == "recv"][-1]
        cpu = (cpu_ns(self.pid) - self.cpu) / exchanges / 1000.0
        own = own_per_exchange(trace, self.chip.model.own, self.start)
        return {"figure": amount / bus.seconds(end_t - start_t),
                "time_s": bus.seconds(end_t - start_t),
                "exchanges": bus.exchanges_of(trace[self.first:]),
                "warm": len(bus.exchanges_of(trace[self.first:self.start])),
                "amount": amount, "cpu_us": cpu,
                "own_us": [1e6 * value for value in own]}


def walk(client, listed):
    """One open-path and the read-entry exchanges up to the zero record."""
    client.command(rig.CMD_OPEN_PATH, client.field(listed, 4096))
    entries = client.entries()
    if len(entries) != LISTING_ENTRIES:
        raise AssertionError("listed %d entries" % len(entries))


def measure(chip, pid, client, data, listed, reads=READS, walks=WALKS):
    """Every case once over this chip; per case its stretch."""
    found = {}
    client.command(rig.CMD_LOCK_FILE)
    for size, count in reads:
        stretch = Stretch(chip, pid)
        offsets = [(i * size) % DATA_SIZE for i in range(count + 1)]
        for number, offset in enumerate(offsets):
            if number == 1:
                stretch.begin()
            if client.read_range(offset, size) != data[offset:offset + size]:
                raise AssertionError("wrong bytes at offset %d" % offset)
        found[size] = stretch.end(count * size / 1e6, count)
    chip.send(struct.pack("<II", 0, 0))  # unlocks
    stretch = Stretch(chip, pid)
    walk(client, listed)
    stretch.begin()
    for _ in range(walks):
        walk(client, listed)
    found["walk"] = stretch.end(walks * LISTING_ENTRIES, walks * (LISTING_ENTRIES + 2))
    return found


def model_for(client_model, kernel_s):
    """The scheme alone (kernel_s None: the host turnaround, the server's
    time left out), or charged: the kernel's part plus the server's own."""
    if kernel_s is None:
        return bus.BusModel(client_model)
    return bus.BusModel(client_model, bus.ticks(kernel_s), charge=True)


def start(link, server, args, log, model, extra_env=None, preload=()):
    """The server on a fresh chip; charged models get the own-time shim
    (after the libraries of preload)."""
    preload = list(preload) + ([args.own_time] if model.charge else [])
    return rig.start_served(
        emulator, server, log, d2xx_library=args.chip_library if link == "d2xx" else None,
        preload=preload, extra_env=extra_env, scatter_gather=True, model=model)


def run(link, server, args, data_path, data, listed, client_model, kernel_s=None,
        reads=READS, walks=WALKS, extra_env=None, preload=()):
    """One server, started afresh on its own chip, under one client."""
    name = "usb-server-%s-%s.log" % (link, os.path.basename(os.path.dirname(server)))
    with open(os.path.join(args.work, name), "wb") as log:
        chip, process = start(link, server, args, log, model_for(client_model, kernel_s),
                              extra_env, preload)
    try:
        client = rig.Client(chip)
        client.command(rig.CMD_SERVE_FILE, client.field(data_path, 1024))
        found = measure(chip, process.pid, client, data, listed, reads, walks)
        late = chip.model.late
        return found, late
    finally:
        rig.end_served(chip, process)


def idle(link, server, args):
    """Wake-ups a second of an idle server, on the real clock: status-only
    reads once the client has been quiet for 1.5 s, over 3 s."""
    with open(os.devnull, "wb") as log:
        chip, process = rig.start_served(
            emulator, server, log, d2xx_library=args.chip_library if link == "d2xx" else None,
            scatter_gather=True)
    try:
        rig.Client(chip).command(rig.CMD_READY)
        time.sleep(1.5)
        before, start = chip.status_only, time.monotonic()
        time.sleep(3)
        return (chip.status_only - before) / (time.monotonic() - start)
    finally:
        rig.end_served(chip, process)


def limits(stretch, client_model, kernel_s=None):
    """The bus limit and the scheme limit of a stretch: an ideal host whose
    turnaround is the host turnaround, or for a charged row the kernel's
    part alone (an ideal server takes no time of its own)."""
    turnaround = bus.HOST_TURNAROUND if kernel_s is None else bus.ticks(kernel_s)
    return [stretch["amount"] / bus.seconds(ideal(stretch, client_model, turnaround, how))
            for how in ("last", "seen")]


def ideal(stretch, client_model, turnaround, event_char="last"):
    return bus.ideal_time(stretch["exchanges"], client_model, event_char=event_char,
                          host_turnaround=turnaround, measure_from=stretch["warm"] - 1)


CASES = [size for size, _ in READS] + ["walk"]


def case_name(case):
    return "walk, entries/s" if case == "walk" else "%s, MB/s" % label(case)


def fmt(case, value):
    return "%.0f" % value if case == "walk" else "%.3f" % value


def slot_edge(stretch, client_model, turnaround):
    """The host turnarounds (ticks) around this one with the same bus limit,
    [first, last], and the limit past the last."""
    base = ideal(stretch, client_model, turnaround)
    low, high = -1, turnaround  # the first with base: in (low, high]
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if ideal(stretch, client_model, middle) == base else \
            (middle, high)
    first = high
    low, high = turnaround, turnaround + bus.ticks(500e-6)  # the last with base: [low, high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if ideal(stretch, client_model, middle) == base else \
            (low, middle)
    beyond = stretch["amount"] / bus.seconds(ideal(stretch, client_model, low + 1))
    return first, low, beyond


def median_run(runs, case, limit):
    """The run whose ratio is the median of the runs', and every ratio."""
    ratios = sorted((run[case]["figure"] / limit(run[case]), number)
                    for number, run in enumerate(runs))
    return runs[ratios[len(ratios) // 2][1]], [r for r, _ in ratios]


def write_charged(args, charged, out):
    """The rows charged with the server's own time, default client."""
    client_model = CLIENTS[0]
    out.append("### Charged with the server's own time\n\n")
    out.append(para(
        "The same cases, default client (%s), *after* only, each submission stamped at the "
        "completion the server reaped last plus the kernel part plus the server's own time "
        "since that reap, as measured inside its process (usb_rig/own_time.cpp: wall "
        "time from the reap's return to the submission, the time inside every ioctl, that is "
        "umockdev's preload and the emulator, left out; wall time, so that a disk's wait "
        "counts, and so does another program's load on this machine; the figure travels to "
        "the emulator in the submitted URB's signal number, which libusb leaves 0). It is "
        "measured in the server, not at the emulator, since the emulator sees each call only "
        "once umockdev has carried it over a socket, tens to hundreds of µs each way that no "
        "subtraction at its end could take out exactly. Kernel part 40 µs: the xHCI "
        "driver's interrupt moderation interval, the most it delays an interrupt, with a "
        "desktop's wake-up inside it; 100 µs: a machine whose idle CPU must first leave a "
        "deep sleep state. The bus limit here is the ideal host's with a turnaround of the "
        "kernel part alone. Each row: the median of %d runs (its ratio's range over the "
        "runs beside it); MB/s, for the walk entries a second. *own µs*: the server's own "
        "time per exchange (every submission's "
        "charge in it), median and 99th percentile over the run's exchanges. Goals: at "
        "40 µs, 4 KiB and larger at least %.2f of the bus limit; the 512 B and walk rows "
        "sit near a slot edge, shown below; own time per exchange, median, at most %d µs "
        "up to 4 KiB (the walk's records included). Not modelled here: the kernel part is "
        "the same for every completion, where a real one varies (0–40 µs of moderation "
        "alone); the own time is measured on this machine, with libusb's and libftdi1's "
        "work in it, and the emulator's answers to the ioctls take no time of the kernel's."
        % (client_model.label(), REPEATS, CHARGED_GOAL, OWN_GOAL_US)))
    edges = []
    for link in LINKS:
        out.append("#### %s link, charged\n\n" % link)
        out.append("| case | kernel | after | bus limit | ratio | %d runs | own µs median "
                   "| own µs p99 | goal | met |\n|---|---:|---:|---:|---:|---|---:|---:|---|---|\n"
                   % REPEATS)
        for case in CASES:
            for kernel_s in KERNEL_PARTS:
                runs = charged[link, kernel_s]
                run, ratios = median_run(runs, case, lambda stretch: limits(
                    stretch, client_model, kernel_s)[0])
                stretch = run[case]
                bus_limit = limits(stretch, client_model, kernel_s)[0]
                own = stretch["own_us"]
                median, p99 = percentile(own, 0.5), percentile(own, 0.99)
                goals = []
                if kernel_s == KERNEL_PARTS[0] and case not in EDGE_CASES:
                    goals.append(("≥ %.2f" % CHARGED_GOAL, ratios[len(ratios) // 2] >=
                                  CHARGED_GOAL))
                if case == "walk" or (case != "walk" and case <= 4096):
                    goals.append(("own ≤ %d" % OWN_GOAL_US, median <= OWN_GOAL_US))
                out.append("| %s | %.0f µs | %s | %s | %.3f | %.3f–%.3f | %.1f | %.0f | %s "
                           "| %s |\n"
                           % (case_name(case).split(",")[0], kernel_s * 1e6,
                              fmt(case, stretch["figure"]),
                              fmt(case, bus_limit), ratios[len(ratios) // 2], ratios[0],
                              ratios[-1], median, p99, ", ".join(g for g, _ in goals),
                              ", ".join("yes" if m else "no" for _, m in goals)))
                if case in EDGE_CASES:
                    turnaround = bus.ticks(kernel_s + median / 1e6)
                    first, last, beyond = slot_edge(stretch, client_model, turnaround)
                    there = stretch["amount"] / bus.seconds(
                        ideal(stretch, client_model, turnaround))
                    edges.append((link, case, kernel_s, turnaround, first, last, there,
                                  beyond))
        out.append("\n")
    out.append(para(
        "Slot edges: the host turnaround that the 512 B and walk rows are charged with (the "
        "kernel part plus the median own time per exchange), the range of turnarounds "
        "around it for which the ideal host's figure stays the same, and its figure past "
        "that range."))
    out.append("| link | case | kernel | charged turnaround | same figure for | figure there "
               "| past it |\n|---|---|---:|---:|---|---:|---:|\n")
    for link, case, kernel_s, turnaround, first, last, there, beyond in edges:
        out.append("| %s | %s | %.0f µs | %.1f µs | %.1f–%.1f µs | %s | %s |\n" % (
            link, case_name(case).split(",")[0], kernel_s * 1e6, bus.seconds(turnaround) * 1e6,
            bus.seconds(first) * 1e6, bus.seconds(last) * 1e6,
            fmt(case, there), fmt(case, beyond)))
    out.append("\n")


def para(text):
    """A paragraph in lines of at most PROSE characters, a figure and its
    unit kept on one line."""
    kept = re.sub(r"(\d) (?=[^\W\d])", "\\1\0", text)
    return textwrap.fill(kept, PROSE, break_on_hyphens=False).replace("\0", " ") + "\n\n"


def write(args, results, charged, idle_rates, late):
    out = ["\n## Over the USB adapter\n\n"]
    out.append(para(
        "ivadi-serve over the real libusb and libftdi1, through the emulated FT232R of the usb "
        "tests, over the usb link and over the d2xx link (the fake driver library whose far "
        "end is the same chip through libftdi1), in the virtual time of the bus model, which "
        "usb_rig/bus_model.py describes. Its parameters: 1 ms frames of %d slots of one "
        "%d-byte bulk packet; a control transfer %d slots (one more with a data stage); the "
        "host turnaround %.0f µs (the rows of the scheme alone), or a kernel part of %s "
        "plus the server's own measured time (the charged rows); the client's turnaround "
        "%s; its request whole or one byte each %.0f µs (a UART at 1 Mbaud); the chip's "
        "latency timer and event character as the server sets them. Each figure is the bytes "
        "or entries of a run of exchanges (after one not measured: %s requests, %d walks of "
        "%d entries) over the model's time from the reply before the first to the last "
        "reply. Not modelled: NAKs' bus time, the chip's buffer sizes and overrun, the serial "
        "side's rate for the replies, and a host's URBs queued ahead (the server waits for "
        "each transfer)."
        % (bus.SLOTS_PER_FRAME, bus.PACKET, bus.CONTROL_SLOTS,
           bus.seconds(bus.HOST_TURNAROUND) * 1e6,
           " or ".join("%.0f µs" % (k * 1e6) for k in KERNEL_PARTS),
           " or ".join(sorted({"%g ms" % (c.turnaround_s * 1000) for c in CLIENTS})),
           bus.BYTE_S * 1e6, ", ".join("%d of %s" % (n, label(s)) for s, n in READS), WALKS,
           LISTING_ENTRIES)))
    out.append(para(
        "The transfer scheme alone: the rows below stamp each submission one host "
        "turnaround after the last completion, whatever the server takes, so that they are "
        "the same in every run and on every machine; they measure the transfers the server "
        "makes, not its speed. *after* is this tree, *before* the earlier release (commit "
        "%s). The *bus limit* is the same client's exchanges with an ideal host (a read "
        "always waiting but for one host turnaround after each completion; each reply one "
        "transfer, one host turnaround after the request's last byte reached it) and a chip "
        "that sends each request when its last byte arrives; the *scheme limit* the same "
        "with the event characters the chip had in the run (the server's own scheme) and no "
        "control transfers. The CPU column is the server's process, measured: its CPU time "
        "per exchange (schedstat, libusb and umockdev's preload, a message per ioctl, "
        "included). Goal: with the default client (0.2 ms, whole) every row at least %.2f "
        "of its bus limit."
        % (args.before_name, RATIO_GOAL)))
    if late:
        out.append(para("Warning: the model had to go on without waiting for the host or the "
                        "client %d times; those runs' figures may differ from run to run."
                        % late))
    plot = {}
    for link in LINKS:
        out.append("### %s link, the transfer scheme alone\n\n" % link)
        out.append("| case | client | after | before | bus limit | ratio | scheme limit | ratio "
                   "| CPU µs |\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n")
        unmet = []
        for case in CASES:
            for number, client_model in enumerate(CLIENTS):
                after = results[link, "after", number][case]
                before = results[link, "before", number][case]
                bus_limit, scheme = limits(after, client_model)
                ratio = after["figure"] / bus_limit
                out.append("| %s | %s | %s | %s | %s | %.3f | %s | %.3f | %.0f |\n" % (
                    case_name(case), client_model.label(), fmt(case, after["figure"]),
                    fmt(case, before["figure"]), fmt(case, bus_limit), ratio,
                    fmt(case, scheme), after["figure"] / scheme, after["cpu_us"]))
                if number == 0:
                    plot[link, case] = (after["figure"], before["figure"], bus_limit, ratio,
                                        before["figure"] / bus_limit)
                    if ratio < RATIO_GOAL:
                        unmet.append("%s %.3f" % (case_name(case).split(",")[0], ratio))
        out.append("\n" + para("Default client, after / bus limit ≥ %.2f: %s." % (
            RATIO_GOAL, "met in every row" if not unmet else "not met in " + ", ".join(unmet))))
    write_charged(args, charged, out)
    out.append("### Idle\n\n| link | after | before | goal | met |\n|---|---:|---:|---|---|\n")
    for link in LINKS:
        after, before = idle_rates[link, "after"], idle_rates[link, "before"]
        goal = ("≤ %d" % IDLE_MOST, "yes" if after <= IDLE_MOST else "no") \
            if link == "usb" else ("", "")
        out.append("| %s | %.1f | %.1f | %s | %s |\n" % (link, after, before, *goal))
    out.append("\n" + para(
        "Idle: wake-ups a second (status-only reads) of a server whose client has been quiet "
        "for 1.5 s, over 3 s, on the real clock, over the chip without the bus model."))
    text = "".join(out).rstrip("\n") + "\n"
    long_lines = [line for line in text.splitlines() if len(line) > WIDTH]
    if long_lines:
        raise AssertionError("lines longer than %d: %r" % (WIDTH, long_lines))
    with open(args.results, "a") as md:
        md.write(text)
    write_plot(args, plot, idle_rates)


# gnuplot: index 0 and 1 the usb and d2xx reads (size after before limit
# label), 2 the ratios to the bus limit (position usb_after usb_before
# d2xx_after d2xx_before label), 3 the idle wake-ups (usb_after usb_before
# d2xx_after d2xx_before); the default client.
def write_plot(args, plot, idle_rates):
    with open(os.path.join(args.work, "usb-throughput.dat"), "w") as dat:
        for link in ["usb", "d2xx"]:
            shown = link if link in LINKS else LINKS[0]
            dat.write("# %s: request_bytes after_MBps before_MBps limit_MBps label\n" % link)
            for size, _ in READS:
                after, before, limit, _, _ = plot[shown, size]
                dat.write('%d %.4f %.4f %.4f "%s"\n' % (size, after, before, limit, label(size)))
            dat.write("\n\n")
        dat.write("# position usb_after usb_before d2xx_after d2xx_before label (/ limit)\n")
        for i, case in enumerate(CASES):
            usb = plot[LINKS[0], case]
            d2xx = plot[LINKS[-1], case]
            dat.write('%d %.3f %.3f %.3f %.3f "%s"\n' % (
                i, usb[3], usb[4], d2xx[3], d2xx[4], "walk" if case == "walk" else label(case)))
        dat.write("\n\n# idle wake-ups a second: usb_after usb_before d2xx_after d2xx_before\n")
        rates = [idle_rates[LINKS[0], "after"], idle_rates[LINKS[0], "before"],
                 idle_rates[LINKS[-1], "after"], idle_rates[LINKS[-1], "before"]]
        dat.write("%.1f %.1f %.1f %.1f\n" % tuple(rates))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--before", required=True)
    parser.add_argument("--before-name", default="b16c571")
    parser.add_argument("--chip-library", required=True,
                        help="the folder of the fake driver library over libftdi1")
    parser.add_argument("--own-time", required=True,
                        help="the own-time shim, usb_rig/own_time.cpp")
    parser.add_argument("--work", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--links", default=",".join(LINKS), help="a trial of fewer links")
    args = parser.parse_args()
    LINKS[:] = args.links.split(",")
    os.makedirs(args.work, exist_ok=True)
    data_path, data, listed = make_data(args.work)
    results, idle_rates, late = {}, {}, 0
    started = time.monotonic()
    for link in LINKS:
        for which, server in [("after", args.server), ("before", args.before)]:
            for number, client_model in enumerate(CLIENTS):
                print("usb bench: %s link, %s, client %s" % (link, which,
                                                             client_model.label()),
                      file=sys.stderr)
                found, run_late = run(link, server, args, data_path, data, listed,
                                      client_model)
                results[link, which, number] = found
                late += run_late
                print("usb bench:   " + ", ".join(
                    "%s %s" % (case_name(case).split(",")[0], fmt(case, found[case]["figure"]))
                    for case in CASES), file=sys.stderr)
            idle_rates[link, which] = idle(link, server, args)
    # The runs of a row far apart, so that a passing load on the machine
    # does not fall on all of them.
    charged = {(link, kernel_s): [] for link in LINKS for kernel_s in KERNEL_PARTS}
    for repeat in range(REPEATS):
        for link in LINKS:
            for kernel_s in KERNEL_PARTS:
                print("usb bench: %s link, charged, kernel part %.0f µs, run %d"
                      % (link, kernel_s * 1e6, repeat + 1), file=sys.stderr)
                found, run_late = run(link, args.server, args, data_path, data, listed,
                                      CLIENTS[0], kernel_s)
                charged[link, kernel_s].append(found)
                late += run_late
    write(args, results, charged, idle_rates, late)
    print("usb bench: appended to %s (%.0f s)" % (args.results, time.monotonic() - started),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
