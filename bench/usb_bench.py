#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The usb section of make bench: ivadi-serve over the real libusb and
libftdi1 through the emulated FT232R (tests/usb/ft232r_emulator.py) with its
full-speed timing model, against the model's own ceiling for each request.

  usb_bench.py --server PATH --work DIR --results FILE [--seconds S] [--rounds N]

Appends its table to FILE (results.md, as ivadi-bench wrote it) and writes
DIR/usb-throughput.dat for the plot. The ceiling of a request is the time
its reply's packets take at 19 a frame plus one latency period (2 ms) for
the client's request to reach the server; the ratio is measured / ceiling,
taken in the same run, round by round.
"""

import argparse
import os
import statistics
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

LATENCY_S = 0.002  # the server's latency timer while the client talks to it
LISTING_ENTRIES = 64
READ_SIZES = [512, 4096, 65536, 1048576]
DATA_SIZE = 4 * 1048576
GOALS = {512: None, 4096: 0.75, 65536: 0.9, 1048576: 0.9, "listing": 0.75}


def reply_seconds(size):
    """The model's time for one reply of size bytes: its 64-byte packets at
    19 a frame."""
    packets = max(1, -(-size // emulator.PACKET))
    return packets / emulator.PACKETS_PER_FRAME * emulator.FRAME_S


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


def walk_seconds():
    """The ceiling of a walk: the open-path's command byte and path, and
    each read-entry's command byte, one latency period each; the replies'
    packets."""
    exchanges = LISTING_ENTRIES + 1
    return (LATENCY_S * (2 + exchanges) + reply_seconds(1)
            + exchanges * reply_seconds(1 + ENTRY_SIZE))


def middle_half(ratios):
    ratios = sorted(ratios)
    n = len(ratios)
    return "%.2f–%.2f" % (ratios[n // 4], ratios[(3 * n) // 4 - (n % 4 == 0)])


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, figure, measured, ceiling="", ratios=None, goal=None):
        ratio = statistics.median(ratios) if ratios else None
        self.rows.append([
            case, figure, measured, ceiling,
            "%.3f" % ratio if ratio is not None else "",
            middle_half(ratios) if ratios else "",
            "≥ %.2f" % goal if goal else "",
            ("yes" if ratio >= goal else "no") if goal else ""])


def sequential_cases(table, chip, client, data, args, plot):
    client.command(CMD_LOCK_FILE)
    for size in READ_SIZES:
        ceiling = size / (reply_seconds(size) + LATENCY_S) / 1e6
        read_round(client, data, size, 0, True)  # checked, not measured
        rates, ratios = [], []
        for _ in range(args.rounds):
            count, elapsed = read_round(client, data, size, args.seconds, False)
            rate = count * size / elapsed / 1e6
            rates.append(rate)
            ratios.append(rate / ceiling)
        name = "sequential " + label(size)
        print("usb bench: %s %.3f MB/s" % (name, statistics.median(rates)), file=sys.stderr)
        table.add(name, "MB/s", "%.3f" % statistics.median(rates), "%.3f" % ceiling, ratios,
                  GOALS[size])
        plot.append((size, statistics.median(rates), ceiling, statistics.median(ratios)))
    chip.send(struct.pack("<II", 0, 0))  # unlocks


def listing_case(table, client, listed, args):
    walk(client, listed)  # checked, not measured
    ceiling = LISTING_ENTRIES / walk_seconds()
    rates, ratios = [], []
    for _ in range(args.rounds):
        walks, start = 0, time.monotonic()
        while walks == 0 or time.monotonic() - start < args.seconds:
            walk(client, listed)
            walks += 1
        rate = walks * LISTING_ENTRIES / (time.monotonic() - start)
        rates.append(rate)
        ratios.append(rate / ceiling)
    table.add("listing walk, %d entries" % LISTING_ENTRIES, "entries/s",
              "%.0f" % statistics.median(rates), "%.0f" % ceiling, ratios, GOALS["listing"])
    return statistics.median(ratios)


def idle_case(table, chip, client):
    """Status-only reads a second in the first second of quiet and after it;
    the answer time of a probe while busy and after a quiet spell."""
    def probe_ms():
        start = time.monotonic()
        client.command(CMD_READY)
        return (time.monotonic() - start) * 1000

    busy = []
    for _ in range(20):
        busy.append(probe_ms())
    before, start = chip.status_only, time.monotonic()
    time.sleep(0.9)
    first_second = (chip.status_only - before) / (time.monotonic() - start)
    time.sleep(0.6)
    before, start = chip.status_only, time.monotonic()
    time.sleep(3)
    quiet = (chip.status_only - before) / (time.monotonic() - start)
    after_idle = [probe_ms()]
    for _ in range(4):
        time.sleep(1.2)
        after_idle.append(probe_ms())
    table.add("idle, first second", "status-only reads a second", "%.0f" % first_second)
    table.add("idle, after a quiet second", "status-only reads a second", "%.1f" % quiet,
              goal=None)
    table.rows[-1][6:] = ["≤ 70", "yes" if quiet <= 70 else "no"]
    table.add("probe while busy", "answer time, ms (median of %d)" % len(busy),
              "%.1f" % statistics.median(busy))
    table.add("first probe after a quiet spell", "answer time, ms (median of %d)"
              % len(after_idle), "%.1f" % statistics.median(after_idle))
    return first_second, quiet


def emulator_speed(table, args, data_path, data):
    """The emulated chip without the timing model: how fast it can move
    bytes by itself, to show that it keeps up with the model."""
    with open(os.path.join(args.work, "usb-server-fast.log"), "wb") as log:
        chip, process = start_served(emulator, args.server, log, scatter_gather=True)
    try:
        client = Client(chip)
        client.command(CMD_SERVE_FILE, client.field(data_path, 1024))
        client.command(CMD_LOCK_FILE)
        count, elapsed = read_round(client, data, 1048576, args.seconds * 2, True)
        chip.send(struct.pack("<II", 0, 0))
    finally:
        end_served(chip, process)
    rate = count * 1048576 / elapsed / 1e6
    table.add("sequential 1 MiB, no timing model", "MB/s (what the emulator itself moves)",
              "%.2f" % rate)


def write(table, args, plot, listing_ratio, idle):
    with open(args.results, "a") as md:
        md.write(
            "\n## Over the USB adapter\n\n"
            "ivadi-serve over the real libusb and libftdi1, through the emulated FT232R of "
            "the usb tests with its full-speed timing model: at most 19 bulk packets of 64 "
            "bytes per 1 ms frame, each OUT transfer starting at the next frame boundary, "
            "the latency timer at 2 ms while the client talks. The client is the emulator's "
            "far end, one request at a time. The ceiling of a request is its reply's packets "
            "at 19 a frame plus one latency period for the client's request, from the same "
            "model; the ratio is the median of the rounds' measured / ceiling (%d rounds of "
            "%.2f s per case; a 1 MiB round is at least one request) and the middle half "
            "their spread. A request waits on average less than a whole latency period, so a "
            "small request can exceed its ceiling.\n\n"
            "| case | figure | ivadi-serve | ceiling | ratio | middle half | goal | met |\n"
            "|---|---|---:|---:|---:|---|---|---|\n" % (args.rounds, args.seconds))
        for row in table.rows:
            md.write("| " + " | ".join(row) + " |\n")
    # gnuplot: index 0 sequential reads, 1 the ratios, 2 the idle wake-ups.
    with open(os.path.join(args.work, "usb-throughput.dat"), "w") as dat:
        dat.write("# request_bytes server_MBps ceiling_MBps label\n")
        for size, rate, ceiling, _ in plot:
            dat.write('%d %.4f %.4f "%s"\n' % (size, rate, ceiling, label(size)))
        dat.write("\n\n# position ratio_to_ceiling label\n")
        bars = [(label(size), ratio) for size, _, _, ratio in plot]
        for i, (name, ratio) in enumerate(bars + [("listing", listing_ratio)]):
            dat.write('%d %.3f "%s"\n' % (i, ratio, name))
        dat.write("\n\n# wake-ups a second: first idle second, after a quiet second\n")
        dat.write("%.0f %.1f\n" % idle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--seconds", type=float, default=0.6)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    data_path, data, listed = make_data(args.work)
    table, plot = Table(), []
    with open(os.path.join(args.work, "usb-server.log"), "wb") as log:
        chip, process = start_served(emulator, args.server, log, scatter_gather=True, timing=True)
    try:
        client = Client(chip)
        client.command(CMD_SERVE_FILE, client.field(data_path, 1024))
        sequential_cases(table, chip, client, data, args, plot)
        listing_ratio = listing_case(table, client, listed, args)
        idle = idle_case(table, chip, client)
    finally:
        end_served(chip, process)
    emulator_speed(table, args, data_path, data)
    write(table, args, plot, listing_ratio, idle)
    print("usb bench: appended to %s" % args.results, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
