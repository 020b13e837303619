#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The usb section of make bench: ivadi-serve over the real libusb and
libftdi1 through the emulated FT232R, over the usb link and over the d2xx link
(the fake driver library whose far end is the same chip through libftdi1),
with the bus model's virtual time (usb_rig/bus_model.py), against the bus's
own limit for each exchange and against an earlier build of the server.

  usb_bench.py --server PATH --before PATH --chip-library DIR --work DIR
               --results FILE [--links usb,d2xx]

--before is any other build of ivadi-serve (make bench gives the earlier
release; a build with one change left out measures that change). Appends
its tables to FILE (results.md, as ivadi-bench wrote it) and writes
DIR/usb-throughput.dat for the plot.

Every figure is the model's: the bytes or entries of a run of exchanges over
the virtual time from the reply before the first to the reply of the last,
so that a run gives the same figures on any machine. The limits are
bus_model.ideal_time() for the same exchanges of the same client: with the
chip sending each request when its last byte arrives (the bus limit), or at
the event characters the chip had in the run (the limit under the server's
event-character scheme). Only the server's CPU time, from the kernel's
accounting of its process, is measured on the real clock.
"""

import argparse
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
        return {"figure": amount / bus.seconds(end_t - start_t),
                "exchanges": bus.exchanges_of(trace[self.first:]),
                "warm": len(bus.exchanges_of(trace[self.first:self.start])),
                "amount": amount, "cpu_us": cpu}


def walk(client, listed):
    """One open-path and the read-entry exchanges up to the zero record."""
    client.command(rig.CMD_OPEN_PATH, client.field(listed, 4096))
    entries = client.entries()
    if len(entries) != LISTING_ENTRIES:
        raise AssertionError("listed %d entries" % len(entries))


def measure(chip, pid, client, data, listed):
    """Every case once over this chip; per case its stretch."""
    found = {}
    client.command(rig.CMD_LOCK_FILE)
    for size, count in READS:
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
    for _ in range(WALKS):
        walk(client, listed)
    found["walk"] = stretch.end(WALKS * LISTING_ENTRIES, WALKS * (LISTING_ENTRIES + 2))
    return found


def run(link, server, args, data_path, data, listed, client_model):
    """One server, started afresh on its own chip, under one client."""
    name = "usb-server-%s-%s.log" % (link, os.path.basename(os.path.dirname(server)))
    with open(os.path.join(args.work, name), "wb") as log:
        chip, process = rig.start_served(
            emulator, server, log, d2xx_library=args.chip_library if link == "d2xx" else None,
            scatter_gather=True, model=bus.BusModel(client_model))
    try:
        client = rig.Client(chip)
        client.command(rig.CMD_SERVE_FILE, client.field(data_path, 1024))
        found = measure(chip, process.pid, client, data, listed)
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


def limits(stretch, client_model):
    exchanges = stretch["exchanges"]
    return [stretch["amount"] / bus.seconds(bus.ideal_time(
        exchanges, client_model, event_char=how, measure_from=stretch["warm"] - 1))
        for how in ("last", "seen")]


CASES = [size for size, _ in READS] + ["walk"]


def case_name(case):
    return "walk, entries/s" if case == "walk" else "%s, MB/s" % label(case)


def fmt(case, value):
    return "%.0f" % value if case == "walk" else "%.3f" % value


def para(text):
    """A paragraph in lines of at most PROSE characters, a figure and its
    unit kept on one line."""
    kept = re.sub(r"(\d) (?=[^\W\d])", "\\1\0", text)
    return textwrap.fill(kept, PROSE, break_on_hyphens=False).replace("\0", " ") + "\n\n"


def write(args, results, idle_rates, late):
    out = ["\n## Over the USB adapter\n\n"]
    out.append(para(
        "ivadi-serve over the real libusb and libftdi1, through the emulated FT232R of the usb "
        "tests, over the usb link and over the d2xx link (the fake driver library whose far "
        "end is the same chip through libftdi1), in the virtual time of the bus model "
        "(usb_rig/bus_model.py): 1 ms full-speed frames of 19 slots of one 64-byte bulk "
        "packet, shared by both directions; the chip sends a full packet at once, what it "
        "holds once an event character has come, else when its latency timer (from its last "
        "packet, status-only ones included) runs out; a control transfer takes %d slots; the "
        "host takes %.0f µs from a completed transfer to its next submission (a desktop's: "
        "the host controller's interrupt, which Linux's xHCI driver moderates to one per "
        "40 µs, then waking the program and the reap and submission); the client answers "
        "its turnaround after the last byte it waited for, its request arriving whole or one "
        "byte each 10 µs (a UART at 1 Mbaud). The rig's own time never enters a figure: each "
        "is the bytes or entries of a run of exchanges (after one not measured: %s requests, "
        "%d walks) over the model's time from the reply before the first to the last reply, "
        "and the same in every run. Not modelled: NAKs' bus time, the chip's buffer sizes and "
        "overrun, and the serial side's rate for the replies."
        % (bus.CONTROL_SLOTS, bus.seconds(bus.HOST_TURNAROUND) * 1e6,
           ", ".join("%d of %s" % (n, label(s)) for s, n in READS), WALKS)))
    out.append(para(
        "*after* is this tree, *before* the earlier release (commit %s). The *bus limit* is "
        "the same client's exchanges with an ideal host (a read always waiting but for one "
        "host turnaround after each completion; each reply one transfer, one host turnaround "
        "after the request's last byte reached it) and a chip that sends each request when "
        "its last byte arrives; the *scheme limit* the same with the event characters the "
        "chip had in the run (the server's own scheme) and no control transfers. The CPU "
        "column is the server's process, measured: its CPU time per exchange (schedstat, "
        "libusb and umockdev's preload, a message per ioctl, included). Goal: with the "
        "default client (0.2 ms, whole) every row at least %.2f of its bus limit."
        % (args.before_name, RATIO_GOAL)))
    if late:
        out.append(para("Warning: the model had to go on without waiting for the host or the "
                        "client %d times; those runs' figures may differ from run to run."
                        % late))
    plot = {}
    for link in LINKS:
        out.append("### %s link\n\n" % link)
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
    write(args, results, idle_rates, late)
    print("usb bench: appended to %s (%.0f s)" % (args.results, time.monotonic() - started),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
