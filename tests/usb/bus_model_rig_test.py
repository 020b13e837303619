#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The bus model keeps the rig's own time out: the real server over the
emulated chip reads the same ranges twice, once as fast as the rig goes and
once with the client pausing before each request and the server stopped
now and then, and every byte crosses at the same model time both ways.

bus_model_rig_test.py SERVER; exit status 0 passes, 1 fails, 77 skips.
"""

import os
import random
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
from test_case import run_case  # noqa: E402
from usb_rig import rig  # noqa: E402

SIZES = [512, 4096, 70000, 1] * 8


def stopping(pid, done):
    """Stops the server for a few ms at a time until done is set."""
    pause = random.Random(1)
    while not done.wait(pause.uniform(0.002, 0.02)):
        os.kill(pid, signal.SIGSTOP)
        time.sleep(pause.uniform(0.001, 0.01))
        os.kill(pid, signal.SIGCONT)


def crossings(emulator, server, path, data, disturbed):
    """The model times of the client's sends and receipts, from the end of
    the first reply on, and how often the model went on without waiting."""
    chip, process = rig.start_served(emulator, server, scatter_gather=True, timing=True)
    done = threading.Event()
    try:
        client = rig.Client(chip)
        client.command(rig.CMD_SERVE_FILE, client.field(path, 1024))
        client.command(rig.CMD_LOCK_FILE)
        start = len(chip.model.trace)
        if disturbed:
            threading.Thread(target=stopping, args=(process.pid, done), daemon=True).start()
        pause = random.Random(2)
        offset = 0
        for size in SIZES:
            if disturbed:
                time.sleep(pause.uniform(0, 0.01))
            assert client.read_range(offset, size) == data[offset:offset + size], offset
            offset += size
        done.set()
        trace = chip.model.trace[start:]
        first = next(entry[1] for entry in trace if entry[0] == "recv")
        times = [(entry[0], entry[1] - first) for entry in trace[2:]]
        return times, chip.model.late
    finally:
        done.set()
        os.kill(process.pid, signal.SIGCONT)
        rig.end_served(chip, process)


def same_times_however_slow(server):
    emulator = rig.load_emulator()
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "data.bin")
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(sum(SIZES)))
        with open(path, "wb") as f:
            f.write(data)
        quick, quick_late = crossings(emulator, server, path, data, False)
        slow, slow_late = crossings(emulator, server, path, data, True)
    assert quick_late == slow_late == 0, (quick_late, slow_late)
    assert len(quick) == len(slow) == 2 * len(SIZES) - 2, (len(quick), len(slow))
    assert quick == slow, [(a, b) for a, b in zip(quick, slow) if a != b][:5]


def main():
    return run_case("rig", lambda: same_times_however_slow(sys.argv[1]))


if __name__ == "__main__":
    sys.exit(main())
