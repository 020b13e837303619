#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The bus model's ideal host against slot counts worked out by hand.

bus_model_test.py; exit status 0 passes, 1 fails. A slot is 1000 ticks, the
host turnaround 950 (50 us), the client's 0.2 ms 3800 and 1 ms 19000, a byte
at 1 Mbaud 190, the latency timer's 2 ms 38000.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
from test_case import fail, run_case  # noqa: E402
from usb_rig import bus_model as bus  # noqa: E402

REQUEST = bytes(8)
WHOLE, SLOW, BYTES = bus.Client(), bus.Client(0.001), bus.Client(0.0002, bus.BYTE_S)

# (what, client, exchanges, how the chip sends, ticks from the end of the
# first reply to the end of the last)
CASES = [
    # The request arrives 3800 after the reply's end: its packet in the slot
    # at 4000, done at 5000; the reply submitted at 5950 takes the 8 slots
    # from 6000: a cycle of 14 slots.
    ("512 B", WHOLE, [(REQUEST, set(), 2, 512)] * 3, "last", 2 * 14000),
    # The same at 19000: the packet at 19000, the reply from 21000, 29 slots.
    ("512 B, 1 ms", SLOW, [(REQUEST, set(), 2, 512)] * 3, "last", 2 * 29000),
    # The last byte arrives 3800 + 8 * 190 = 5320 after: the packet at 6000.
    ("512 B, bytes", BYTES, [(REQUEST, set(), 2, 512)] * 3, "last", 2 * 16000),
    # A leading event character sends byte 0 alone at 4000 (byte 1 comes at
    # 4180); the read again at 5950 takes the rest at 6000: no slower.
    ("512 B, bytes, a 0 first", BYTES, [(REQUEST, {0, 7}, 2, 512)] * 3, "seen", 2 * 16000),
    # 64 slots of reply; the read again at 70950 gets a status-only packet
    # (the timer ran out) at 71000, done 72000, read again at 72950, before
    # the request's packet at 74000: a cycle of 70 slots.
    ("4 KiB", WHOLE, [(REQUEST, set(), 2, 4096)] * 3, "last", 2 * 70000),
    # A 1049-byte reply is 17 slots: a cycle of 23. A command byte that is
    # not the event character waits for the timer, 38000 after the last
    # packet at 19000 before the reply's end: its packet at 19000 after the
    # end, the 1-byte reply at 21000, done 22000.
    ("walk", WHOLE, [(b"\x17", {0}, 2, 1049)] * 3 + [(b"\x16", set(), 2, 1)], "seen",
     2 * 23000 + 22000),
]


def table():
    for what, client, exchanges, event_char, expected in CASES:
        got = bus.ideal_time(exchanges, client, event_char=event_char)
        if got != expected:
            fail("%s: %d ticks, not %d" % (what, got, expected))


if __name__ == "__main__":
    sys.exit(run_case("table", table))
