#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the fuzzer's seed inputs into fuzz/corpus/: one or more per command,
each a byte stream as the client sends it. Deterministic; rerun after a change
here and commit the result. Names refer to the harness's fixture tree."""
import os
import struct

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

UNLOCK, READY, OPEN_PATH, READ_ENTRY, SERVE_FILE, LOCK_FILE = 0x00, 0x15, 0x16, 0x17, 0x18, 0x19
BLOCK = 4 * 63448  # the server's reply block
LONG_NAME = "n" * 200  # an entry of sub/ in the fixture


def field(text, size):
    data = text.encode() if isinstance(text, str) else text
    assert len(data) <= size
    return data + bytes(size - len(data))


def open_path(path, entries=0):
    return bytes([OPEN_PATH]) + field(path, 4096) + bytes([READ_ENTRY]) * entries


def serve(name):
    return bytes([SERVE_FILE]) + field(name, 1024)


def lock(*requests):
    body = b"".join(struct.pack("<II", offset, size) for offset, size in requests)
    return bytes([LOCK_FILE]) + body + struct.pack("<II", 0, 0)


def dots(total, tail):
    """A path of total bytes naming the directory tail: ././.../tail."""
    pad = total - len(tail)
    assert pad % 2 == 0
    return "./" * (pad // 2) + tail


SEEDS = {
    "ready": bytes([READY, READY]),
    "unlock": bytes([UNLOCK, 0x41, READY]),
    "unknown_bytes": bytes([0x14, 0x1A, 0xFF, 0x01, READY]),
    "eight_zeros_unlocked": bytes(8) + bytes([READY]),
    "open_path_dot": open_path(".", 9),
    "open_path_sub": open_path("sub/", 5),
    "open_path_many": open_path("many", 3),
    "open_path_missing": open_path("nope"),
    "open_path_file": open_path("a"),
    "open_path_no_zero": bytes([OPEN_PATH]) + b"s" * 4096,
    # sub's long entry needs len+1+200 bytes: 835 leaves it one byte too long
    # for an entry's 1036-byte field while the short ones fit.
    "open_path_entry_too_long": open_path(dots(835, "sub"), 4),
    "open_path_scratch_too_long": open_path(dots(4001, "sub"), 4),
    "read_entry_before_open": bytes([READ_ENTRY, READ_ENTRY]),
    "serve_and_lock": serve("a") + lock((0, 16), (96, 16), (200, 8), (0xFFFFFFFC, 4)),
    "serve_block_edges": serve("sub/b")
    + lock((BLOCK - 10, 20), (63448 - 4, 8), (BLOCK + 59990, 20), (0x80000000, 16)),
    "serve_same_twice": serve("a") + serve("a") + lock((1, 3)),
    "serve_switch_and_missing": serve("a") + serve("sub/b") + serve("missing") + lock((0, 4)),
    "serve_empty_file": serve("empty") + lock((0, 10)),
    "serve_directory": serve("sub") + lock((0, 70000)),
    "serve_fifo": serve("fifo") + lock((0, 12)),
    "serve_no_zero": bytes([SERVE_FILE]) + b"a" * 1024 + lock((0, 4)),
    # Names the file a if the server read past the field into a 0 byte.
    "serve_no_zero_would_name_a": bytes([SERVE_FILE]) + b"." + b"/" * 1022 + b"a" + lock((0, 4)),
    "serve_huge_high_offsets": serve("huge")
    + lock((0x7FFFFFE0, 64), (0x80000000, 16), (0xFFFFFFE0, 64), (0xFFFFFFFF, 4097)),
    "serve_long_entry": serve("sub/" + LONG_NAME) + lock((5, 10)),
    "lock_no_file": lock((0, 5), (7, 0x7FFFFFFF)),
    "lock_huge_size": serve("a") + lock((0, 0xFFFFFFFF)),
    "lock_cut_mid_request": serve("a") + bytes([LOCK_FILE]) + struct.pack("<II", 0, 4)[:5],
    "lock_ready_bytes_are_a_request": bytes([LOCK_FILE, READY]) + bytes(7) + bytes([READY]),
    "visit": bytes([READY])
    + open_path(".", 10)
    + serve("sub/b")
    + lock((0, 65536), (65536, 65536))
    + open_path("sub", 3),
}


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(CORPUS, name), "wb") as out:
            out.write(data)
    print(f"wrote {len(SEEDS)} seeds to {CORPUS}")


if __name__ == "__main__":
    main()
