#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The bus model keeps the rig's own time out: the real server over the
emulated chip reads the same ranges twice, once as fast as the rig goes and
once with the client pausing before each request and the chip answering
each of the server's calls after a pause. Every byte crosses at the same
model time both ways; and with the server's own time charged (its process
preloaded with the own-time shim), what is charged to it does not grow by
the chip's pauses.

bus_model_rig_test.py SERVER OWN_TIME_SHIM; exit status 0 passes, 1 fails,
77 skips.
"""

import os
import random
import statistics
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
from test_case import run_case  # noqa: E402
from usb_rig import bus_model as bus  # noqa: E402
from usb_rig import rig  # noqa: E402

SIZES = [512, 4096, 70000, 1] * 8
CHIP_PAUSE_S = 0.002  # at most, before each ioctl is answered
# What the chip's pauses may add to the server's median own time per
# submission: far below the mean pause (each stretch has an ioctl, the reap
# that finds nothing more), well above the jitter of a quiet run.
OWN_SLACK_S = 200e-6


def slow_chip(emulator):
    """The emulated chip answering each ioctl after a pause of its own."""
    pause = random.Random(1)

    class SlowChip(emulator.Ft232r):
        def do_handle_ioctl(self, client):
            time.sleep(pause.uniform(0, CHIP_PAUSE_S))
            return super().do_handle_ioctl(client)

    return types.SimpleNamespace(Ft232r=SlowChip)


def crossings(emulator, server, path, data, disturbed, own_time=None):
    """The model times of the client's sends and receipts, from the end of
    the first reply on, the own time charged to each submission, and how
    often the model went on without waiting."""
    model = bus.BusModel(bus.DEFAULT_CLIENT, bus.ticks(40e-6), charge=True) if own_time \
        else bus.BusModel()
    chip, process = rig.start_served(slow_chip(emulator) if disturbed else emulator, server,
                                     preload=[own_time] if own_time else [],
                                     scatter_gather=True, model=model)
    try:
        client = rig.Client(chip)
        client.command(rig.CMD_SERVE_FILE, client.field(path, 1024))
        client.command(rig.CMD_LOCK_FILE)
        start = len(chip.model.trace)
        pause = random.Random(2)
        offset = 0
        for size in SIZES:
            if disturbed:
                time.sleep(pause.uniform(0, 0.01))
            assert client.read_range(offset, size) == data[offset:offset + size], offset
            offset += size
        trace = chip.model.trace[start:]
        first = next(entry[1] for entry in trace if entry[0] == "recv")
        times = [(entry[0], entry[1] - first) for entry in trace[2:]]
        own = [own_s for length, own_s in chip.model.own if length > start]
        return times, own, chip.model.late
    finally:
        rig.end_served(chip, process)


def same_times_however_slow(server, own_time):
    emulator = rig.load_emulator()
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "data.bin")
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(sum(SIZES)))
        with open(path, "wb") as f:
            f.write(data)
        quick, _, quick_late = crossings(emulator, server, path, data, False)
        slow, _, slow_late = crossings(emulator, server, path, data, True)
        assert quick_late == slow_late == 0, (quick_late, slow_late)
        assert len(quick) == len(slow) == 2 * len(SIZES) - 2, (len(quick), len(slow))
        assert quick == slow, [(a, b) for a, b in zip(quick, slow) if a != b][:5]
        _, quick_own, quick_late = crossings(emulator, server, path, data, False, own_time)
        _, slow_own, slow_late = crossings(emulator, server, path, data, True, own_time)
    assert quick_late == slow_late == 0, (quick_late, slow_late)
    assert min(len(quick_own), len(slow_own)) > len(SIZES), (len(quick_own), len(slow_own))
    quick_median, slow_median = statistics.median(quick_own), statistics.median(slow_own)
    print("own time per submission, median: %.1f µs, the chip pausing %.1f µs"
          % (quick_median * 1e6, slow_median * 1e6))
    assert slow_median < quick_median + OWN_SLACK_S, (quick_median, slow_median)


def main():
    return run_case("rig", lambda: same_times_however_slow(*sys.argv[1:3]))


if __name__ == "__main__":
    sys.exit(main())
