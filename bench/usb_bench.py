#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The usb section of make bench: ivadi-serve over the real libusb and
libftdi1 through the emulated FT232R (tests/usb/ft232r_emulator.py) with its
timing model, over the usb link and over the d2xx link (the fake driver
library whose far end is the same chip through libftdi1), each against the
bus's own limit for the exchange and against an earlier build of the server
in the same run.

  usb_bench.py --server PATH --before PATH --chip-library DIR --work DIR
               --results FILE [--seconds S] [--rounds N]

--before is any other build of ivadi-serve (make bench gives the earlier
release; a build with one change left out measures that change). Appends
its table to FILE (results.md, as ivadi-bench wrote it) and writes
DIR/usb-throughput.dat for the plot. The limit of an exchange is
ft232r_emulator.ideal_cycle: both directions' packets in the frames' slots,
the latency timer as it runs and the far end's turnaround, for a host that
always has a read waiting and makes each reply one transfer, with the
request ending in the event character; the ratio is measured / limit, round
by round.
"""

import argparse
import os
import statistics
import subprocess
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "usb"))
sys.dont_write_bytecode = True  # nothing written into the source tree

import ft232r_emulator as emulator  # noqa: E402
from usb_link_test import (  # noqa: E402
    CMD_LOCK_FILE, CMD_OPEN_PATH, CMD_READY, CMD_SERVE_FILE, ENTRY_SIZE,
    Client, end_served, start_served)

LISTING_ENTRIES = 64
READ_SIZES = [512, 4096, 65536, 1048576]
DATA_SIZE = 4 * 1048576
REQUEST = 8  # offset and size
# A walk: the open-path's command byte and its 1-byte answer, the path with
# the first read-entry's command byte behind it, then one read-entry
# exchange a record, the zero record included.
WALK = [(1, 1), (4096 + 1, 1 + ENTRY_SIZE)] + [(1, 1 + ENTRY_SIZE)] * LISTING_ENTRIES
# What the usb link must reach: a figure, or a ratio to the bus's limit.
GOALS = {512: ("MB/s", 0.40), 4096: ("MB/s", 0.85), 65536: ("ratio", 0.97),
         1048576: ("ratio", 0.97), "walk": ("entries/s", 600)}
D2XX_OF_USB = 0.90  # the d2xx link's rows within 10 % of the usb link's
IDLE_MOST = 70  # wake-ups a second of an idle usb server
LINKS = ["usb", "d2xx"]
RIG_CPU = [-1]  # the CPU of the emulator, the client and the server


def quietest_cpu(allowed, seconds=0.5):
    """The allowed CPU that was idle the longest over a short look."""
    def idle():
        found = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    found[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle, iowait
        return found
    first = idle()
    time.sleep(seconds)
    last = idle()
    return max(allowed, key=lambda cpu: last.get(cpu, 0) - first.get(cpu, 0))


# The rig (the emulator's threads, the far end and the server under test)
# runs on one CPU: every exchange is a chain of hand-offs between them, and
# on a virtual machine a wake-up on another, idle CPU costs tens of
# microseconds where a switch on the same one costs a few. Batch scheduling
# lets each thread run until it waits instead of being preempted by every
# thread it wakes: umockdev answers an ioctl in several messages, each of
# which would otherwise switch to the woken program and back. The server
# and its threads inherit both.
def one_cpu_for_the_rig():
    cpu = quietest_cpu(sorted(os.sched_getaffinity(0)))
    for task in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(task), {cpu})
        os.sched_setscheduler(int(task), os.SCHED_BATCH, os.sched_param(0))
    return cpu


# A virtual CPU with nothing to run halts, and the hypervisor takes some
# 0.1-0.3 ms to run it again when a timer or a wake-up comes for it: most of
# the rig's waits are that short, so it would add that much to an exchange
# here and there. A spinner of idle priority keeps the CPU running; every
# thread of the rig takes the CPU from it at once.
def keep_awake(cpu):
    spin = ("import os\nos.sched_setaffinity(0, {%d})\n"
            "os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))\n"
            "parent = os.getppid()\n"
            "while os.getppid() == parent:  # ends with the bench\n"
            "    for _ in range(100000): pass\n" % cpu)
    return subprocess.Popen([sys.executable, "-c", spin])


# Each round starts every server afresh on its own chip, in turn, the order
# reversed every other round: the rig's cost drifts with what else the
# machine does, and so every server and link sees the same drift. The idle
# wake-ups are counted in the last round.
def measure_in_turn(args, data_path, data, listed):
    servers = [(link, which, server) for link in LINKS for which, server in [
        ("before", args.before), ("after", args.server), ("alone", args.server)]]
    results = {link: {} for link in LINKS}
    for number in range(args.rounds):
        print("usb bench: round %d of %d" % (number + 1, args.rounds), file=sys.stderr)
        for link, which, server in servers if number % 2 == 0 else servers[::-1]:
            last = number == args.rounds - 1
            figures, latency_s, idle = run(link, which, server, args, data_path, data, listed,
                                           idle=last and which != "alone")
            rounds = results[link].setdefault(which, [{}, latency_s, None])
            for case, figure in figures.items():
                rounds[0].setdefault(case, []).append(figure)
            if last:
                rounds[1:] = [latency_s, idle]
    return results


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


def read_round(client, data, size, seconds, verify):
    """Sequential requests of size bytes, each after the last reply has
    arrived, for seconds (at least one); gives (requests, elapsed)."""
    count, start = 0, time.monotonic()
    while count == 0 or time.monotonic() - start < seconds:
        offset = (count * size) % DATA_SIZE
        reply = client.read_range(offset, size)
        if verify and reply != data[offset:offset + size]:
            raise AssertionError("wrong bytes at offset %d" % offset)
        count += 1
    return count, time.monotonic() - start


def walk(client, listed):
    """One open-path and the read-entry exchanges up to the zero record."""
    client.command(CMD_OPEN_PATH, client.field(listed, 4096))
    entries = client.entries()
    if len(entries) != LISTING_ENTRIES:
        raise AssertionError("listed %d entries" % len(entries))


def middle_half(ratios):
    ratios = sorted(ratios)
    n = len(ratios)
    return "%.2f–%.2f" % (ratios[n // 4], ratios[(3 * n) // 4 - (n % 4 == 0)])


def limits(latency_s):
    """The bus's limits for each case: (MB/s or entries/s with the event
    character, the same by the latency timer alone)."""
    found = {}
    for size in READ_SIZES:
        found[size] = tuple(size / emulator.ideal_cycle([(REQUEST, size)], latency_s, event) / 1e6
                            for event in (True, False))
    found["walk"] = tuple(LISTING_ENTRIES / emulator.ideal_cycle(WALK, latency_s, event)
                          for event in (True, False))
    return found


def measure(chip, client, data, listed, seconds, idle):
    """One round: per case, its figure; the latency timer the server set
    while busy; the idle wake-ups a second when idle."""
    figures = {}
    client.command(CMD_LOCK_FILE)
    for size in READ_SIZES:
        read_round(client, data, size, 0, True)  # checked, not measured
        count, elapsed = read_round(client, data, size, seconds, False)
        figures[size] = count * size / elapsed / 1e6
    chip.send(struct.pack("<II", 0, 0))  # unlocks
    walk(client, listed)  # checked, not measured
    walks, start = 0, time.monotonic()
    while walks == 0 or time.monotonic() - start < seconds:
        walk(client, listed)
        walks += 1
    figures["walk"] = walks * LISTING_ENTRIES / (time.monotonic() - start)
    print("usb bench:   " + ", ".join(
        "%s %s" % (label(case) if case != "walk" else "walk", fmt(case, figures[case]))
        for case in READ_SIZES + ["walk"]), file=sys.stderr)
    latency_s = chip.latency_ms / 1000.0  # as the server set it while busy
    if not idle:
        return figures, latency_s, None
    client.command(CMD_READY)
    time.sleep(1.5)  # a quiet second and more
    before, start = chip.status_only, time.monotonic()
    time.sleep(3)
    return figures, latency_s, (chip.status_only - before) / (time.monotonic() - start)


def run(link, which, server, args, data_path, data, listed, idle):
    """One round of one server, started afresh on its own chip. which:
    before, after, or alone (the server of after on the emulator without its
    timing model: what the emulator itself reaches)."""
    with open(os.path.join(args.work, "usb-server-%s-%s.log" % (link, which)), "wb") as log:
        chip, process = start_served(
            emulator, server, log, d2xx_library=args.chip_library if link == "d2xx" else None,
            scatter_gather=True, timing=which != "alone")
    try:
        client = Client(chip)
        client.command(CMD_SERVE_FILE, client.field(data_path, 1024))
        print("usb bench: %s link, %s" % (link, which), file=sys.stderr)
        return measure(chip, client, data, listed, args.seconds, idle)
    finally:
        end_served(chip, process)


def case_name(case):
    return "sequential " + label(case) if case != "walk" else "walk, %d entries" % LISTING_ENTRIES


def fmt(case, value):
    return "%.0f" % value if case == "walk" else "%.3f" % value


def goal_of(link, case, after, limit, usb_after):
    """The goal's text and whether it is met, for the rows that have one."""
    if link == "d2xx":
        met = after >= D2XX_OF_USB * usb_after
        return "≥ %.2f × usb" % D2XX_OF_USB, met
    kind, value = GOALS[case]
    if kind == "ratio":
        return "≥ %.2f of limit" % value, after / limit >= value
    return ("≥ %.0f %s" if case == "walk" else "≥ %.2f %s") % (value, kind), after >= value


def write(args, results):
    cases = READ_SIZES + ["walk"]
    rows = []
    plot = []
    for link in LINKS:
        after_rounds, latency_s, idle_after = results[link]["after"]
        before_rounds, _, idle_before = results[link]["before"]
        alone_rounds = results[link]["alone"][0]
        bus = limits(latency_s)
        for case in cases:
            after = statistics.median(after_rounds[case])
            before = statistics.median(before_rounds[case])
            limit, timer_limit = bus[case]
            usb_after = statistics.median(results["usb"]["after"][0][case])
            goal, met = goal_of(link, case, after, limit, usb_after)
            ratios = [r / limit for r in after_rounds[case]]
            alone = statistics.median(alone_rounds[case])
            rows.append([link, case_name(case), "entries/s" if case == "walk" else "MB/s",
                         fmt(case, after), fmt(case, before), "%.2f" % (after / before),
                         fmt(case, limit), "%.3f" % statistics.median(ratios),
                         middle_half(ratios), "%.3f" % (before / limit), fmt(case, timer_limit),
                         fmt(case, alone), goal, "yes" if met else "no"])
            plot.append((link, case, after, before, limit, statistics.median(ratios),
                         before / limit))
        goal = ["≤ %d" % IDLE_MOST, "yes" if idle_after <= IDLE_MOST else "no"] \
            if link == "usb" else ["", ""]
        rows.append([link, "idle, after a quiet second", "wake-ups a second",
                     "%.1f" % idle_after, "%.1f" % idle_before, "", "", "", "", "", "", ""] + goal)
        plot.append((link, "idle", idle_after, idle_before, 0, 0, 0))
    with open(args.results, "a") as md:
        md.write(
            "\n## Over the USB adapter\n\n"
            "ivadi-serve over the real libusb and libftdi1, through the emulated FT232R of "
            "the usb tests with its timing model, over the usb link and over the d2xx link (the "
            "fake driver library whose far end is the same chip through libftdi1). The model: "
            "1 ms full-speed frames of 19 slots of one 64-byte bulk packet, shared by both "
            "directions; a transfer starts in the first free slot after it is submitted and an "
            "IN transfer polls in every free slot until a short packet ends it; the chip sends "
            "a full packet at once, what it holds when its event character has come, else when "
            "its latency timer (counted from its last packet, status-only ones included) runs "
            "out; the client answers %.1f ms after the last byte it received. The client is "
            "the emulator's far end, one request at a time. *before* is the earlier release "
            "(commit %s) in the same run, *after* this tree. The limit is the bus's own for "
            "the exchange: the time a round takes for a host that always has a read waiting "
            "and sends each reply as one transfer at once, with each request ending in the "
            "event character, from the same model (*timer alone*: the same host without the "
            "event character, at the latency timer the server set, %.0f ms over usb and %.0f "
            "ms over d2xx). The ratio is the median of the rounds' after / limit "
            "(%d rounds of %.2f s per case; a 1 MiB round is at least one request) and the "
            "middle half their spread. Each round starts every server afresh on its own "
            "emulated chip, one after the other (the order reversed every other round), so "
            "that a drift of the machine's speed touches every column alike. Idle: status-only "
            "reads a second once the client has been quiet for 1.5 s, over 3 s. *Emulator "
            "alone*: the after server on the emulator without its timing model, every packet "
            "at once: what the emulator itself "
            "reaches (its Python handler answers each of the host's ioctls through umockdev), "
            "which bounds every figure above it. The emulator, the client and the server run "
            "on one CPU (%d), batch-scheduled, which a spinner of idle priority keeps from "
            "halting between their wake-ups; a URB counts as submitted when its ioctl comes "
            "and completes 0.1 ms early on its way to the host, never before its last packet, "
            "so that about 0.1 ms of the emulator's work per URB stays in the figures.\n\n"
            "| link | case | figure | after | before | after / before | limit | ratio "
            "| middle half | before / limit | limit, timer alone | emulator alone | goal | met |\n"
            "|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---|---|\n"
            % (emulator.TURNAROUND_S * 1000, args.before_name,
               results["usb"]["after"][1] * 1000, results.get("d2xx", results["usb"])["after"][1] * 1000,
               args.rounds, args.seconds, RIG_CPU[0]))
        for row in rows:
            md.write("| " + " | ".join(row) + " |\n")
    # gnuplot: index 0 and 1 the usb and d2xx reads (size after before
    # limit), 2 the ratios (position usb_after usb_before d2xx_after
    # d2xx_before label), 3 the idle wake-ups (usb_after usb_before
    # d2xx_after d2xx_before).
    with open(os.path.join(args.work, "usb-throughput.dat"), "w") as dat:
        for link in LINKS:
            dat.write("# %s: request_bytes after_MBps before_MBps limit_MBps label\n" % link)
            for entry in plot:
                if entry[0] == link and entry[1] in READ_SIZES:
                    dat.write('%d %.4f %.4f %.4f "%s"\n' % (entry[1], entry[2], entry[3],
                                                            entry[4], label(entry[1])))
            dat.write("\n\n")
        dat.write("# position usb_after usb_before d2xx_after d2xx_before label (/ limit)\n")
        by = {(e[0], e[1]): e for e in plot}
        for i, case in enumerate(cases):
            name = label(case) if case != "walk" else "walk"
            d2xx = by.get(("d2xx", case), by["usb", case])
            dat.write('%d %.3f %.3f %.3f %.3f "%s"\n' % (
                i, by["usb", case][5], by["usb", case][6], d2xx[5], d2xx[6], name))
        dat.write("\n\n# idle wake-ups a second: usb_after usb_before d2xx_after d2xx_before\n")
        d2xx = by.get(("d2xx", "idle"), by["usb", "idle"])
        dat.write("%.1f %.1f %.1f %.1f\n" % (by["usb", "idle"][2], by["usb", "idle"][3],
                                             d2xx[2], d2xx[3]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--before", required=True)
    parser.add_argument("--before-name", default="b16c571")
    parser.add_argument("--chip-library", required=True,
                        help="the folder of the fake driver library over libftdi1")
    parser.add_argument("--work", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--seconds", type=float, default=0.6)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--links", default=",".join(LINKS), help="a trial of fewer links")
    args = parser.parse_args()
    LINKS[:] = args.links.split(",")
    RIG_CPU[0] = one_cpu_for_the_rig()
    print("usb bench: the rig on CPU %d" % RIG_CPU[0], file=sys.stderr)
    os.makedirs(args.work, exist_ok=True)
    data_path, data, listed = make_data(args.work)
    spinner = keep_awake(RIG_CPU[0])
    try:
        results = measure_in_turn(args, data_path, data, listed)
    finally:
        spinner.kill()
        spinner.wait()
    write(args, results)
    print("usb bench: appended to %s" % args.results, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
