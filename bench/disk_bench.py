#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The slow-disk section of make bench: ivadi-serve reading its files from a
slow disk that the kernel sees as one (ivadi-slow-disk, a FUSE file system:
bench/slow_disk.cpp), mounted afresh for every case so that each starts
cold, under two profiles. Over the usb link in the bus model of
bench/results.md, charged with the server's own time and paced to the real
clock, so that the kernel's read-ahead has the bus's time to work in; and
over a UNIX socket beside the raw responder, on the real clock.

  disk_bench.py --server PATH --raw PATH --slow-disk PATH --own-time PATH
                --work DIR --results FILE

Appends its tables to FILE. Where /dev/fuse or the slow disk is missing,
the section says so instead.
"""

import argparse
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir))
import usb_bench as ub  # noqa: E402
from usb_rig import bus_model as bus  # noqa: E402
from usb_rig import rig  # noqa: E402

# name, read latency s, bandwidth B/s, stat latency s, why
PROFILES = [
    ("hard disk", 8e-3, 150e6, 0.5e-3,
     "a seek and half a turn at 7200 rpm; a folder's inodes lie together, some 16 to a "
     "block read by one seek, so 0.5 ms a stat"),
    ("network share", 2e-3, 10e6, 2e-3,
     "a round trip and a server's own disk cache; every stat its own round trip"),
]
DATA_SIZE = 64 * 1048576
ENTRIES = 2048
READ_AHEAD = 131072  # the kernel's read-ahead window on a FUSE mount
LARGEST_REQUEST = 1048576  # the largest read request the kernel makes of it here
GRACE_S = 30.0  # a walk's open-path on the share takes seconds of the server's own
KERNEL_S = 40e-6
SEQUENTIAL = [(65536, 16), (1048576, 3)]  # over usb, after one not measured
SOCKET_SEQUENTIAL = [(65536, 64), (1048576, 8)]
RANDOM_COUNT = 30  # 4 KiB reads, after one not measured
SEQUENTIAL_GOAL, RANDOM_GOAL = 0.95, 0.9  # of the limit from the disk and the bus
REPEATS = 3  # runs of every row, for its spread


def make_files(work):
    """The disk's backing folder: a 64 MiB file and a folder of 2048 entries."""
    folder = os.path.join(work, "disk")
    listed = os.path.join(folder, "listed")
    os.makedirs(listed, exist_ok=True)
    path = os.path.join(folder, "data.bin")
    pattern = bytes((i * 7 + i // 251) & 0xFF for i in range(1048576))
    if not os.path.exists(path) or os.path.getsize(path) != DATA_SIZE:
        with open(path, "wb") as f:
            for _ in range(DATA_SIZE // len(pattern)):
                f.write(pattern)
    for i in range(ENTRIES):
        name = os.path.join(listed, "entry-%04d" % i)
        if not os.path.exists(name):
            open(name, "ab").close()
    return folder, pattern


def expected(pattern, offset, size):
    out = bytearray()
    while size:
        start = offset % len(pattern)
        piece = pattern[start:start + size]
        out += piece
        offset += len(piece)
        size -= len(piece)
    return bytes(out)


class Mount:
    """The slow disk, mounted afresh: cold."""

    def __init__(self, args, folder, profile):
        self.point = os.path.join(args.work, "slow-disk")
        os.makedirs(self.point, exist_ok=True)
        _, latency, bandwidth, stat_latency, _ = profile
        if os.path.ismount(self.point):  # left by a run that was killed
            subprocess.run(["umount", "-l", self.point], check=False)
        self.process = subprocess.Popen(
            [args.slow_disk, folder, self.point, str(round(latency * 1e6)),
             str(bandwidth), str(round(stat_latency * 1e6))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.point):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the slow disk did not mount")
            time.sleep(0.01)

    def path(self, name):
        return os.path.join(self.point, name)

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if os.path.ismount(self.point):
            subprocess.run(["umount", "-l", self.point], check=False)


def stat_overhead(args, folder):
    """The slow disk's own time per stat, its FUSE round trip: 2048 stats of
    a fresh mount with no latency, a second each."""
    mount = Mount(args, folder, ("calibration", 0, 1e15, 0, ""))
    try:
        listed = mount.path("listed")
        names = os.listdir(listed)
        started = time.monotonic()
        for name in names:
            os.stat(os.path.join(listed, name))
        return (time.monotonic() - started) / len(names)
    finally:
        mount.close()


def random_offsets(count):
    pick = random.Random(4)
    return [pick.randrange(DATA_SIZE // 4096) * 4096 for _ in range(count)]


def disk_seconds(profile, size):
    """The disk's time for one read request of size bytes."""
    _, latency, bandwidth, _, _ = profile
    return latency + size / bandwidth


def stream_rate(profile, size):
    """Sequential bytes a second for reads of size: requests of the read-ahead
    window, or of the read itself where it is larger (up to the largest
    request), one after another."""
    request = min(max(size, READ_AHEAD), LARGEST_REQUEST)
    return request / disk_seconds(profile, request)


# --- over usb: the bus model, charged and paced to the real clock ---------

def usb_case(args, mount, case, pattern):
    model = bus.BusModel(bus.DEFAULT_CLIENT, bus.ticks(KERNEL_S), charge=True, real_time=True,
                         grace_s=GRACE_S)
    with open(os.path.join(args.work, "disk-server-usb.log"), "wb") as log:
        chip, process = rig.start_served(ub.emulator, args.server, log, preload=[args.own_time],
                                         scatter_gather=True, model=model)
    try:
        client = rig.Client(chip)
        if case == "walk":
            return usb_walk(chip, process, client, mount)
        client.command(rig.CMD_SERVE_FILE, client.field(mount.path("data.bin"), 1024))
        client.command(rig.CMD_LOCK_FILE)
        size, count = (4096, RANDOM_COUNT) if case == "random" else case
        offsets = random_offsets(count + 1) if case == "random" else \
            [i * size for i in range(count + 1)]
        stretch = ub.Stretch(chip, process.pid)
        for number, offset in enumerate(offsets):
            if number == 1:
                stretch.begin()
            if client.read_range(offset, size) != expected(pattern, offset, size):
                raise AssertionError("wrong bytes at offset %d" % offset)
        return stretch.end(count * size / 1e6, count), chip.model.late
    finally:
        rig.end_served(chip, process)


def usb_walk(chip, process, client, mount):
    """Open-path to the first record, then the entries."""
    opening = ub.Stretch(chip, process.pid)
    client.command(rig.CMD_READY)  # the exchange before, not measured
    opening.begin()
    client.command(rig.CMD_OPEN_PATH, client.field(mount.path("listed"), 4096))
    entries = ub.Stretch(chip, process.pid)  # the first record, not measured
    client.command(rig.CMD_READ_ENTRY)
    client.chip.receive(rig.ENTRY_SIZE)
    first = opening.end(1, 3)
    entries.begin()
    rest = client.entries()
    if len(rest) != ENTRIES - 1:
        raise AssertionError("listed %d entries" % (len(rest) + 1))
    return (first, entries.end(ENTRIES - 1, ENTRIES)), chip.model.late


def usb_rows(args, folder, pattern, profile):
    rows, late = [], 0
    for case in SEQUENTIAL + ["random", "walk"]:
        mount = Mount(args, folder, profile)
        try:
            found, run_late = usb_case(args, mount, case, pattern)
        finally:
            mount.close()
        late += run_late
        client = bus.DEFAULT_CLIENT
        turnaround = bus.ticks(KERNEL_S)
        if case == "walk":
            first, entries = found
            bus_s = bus.seconds(ub.ideal(first, client, turnaround))
            limit_s = bus_s + ENTRIES * (profile[3] + args.stat_overhead)
            rows.append(("walk: open-path, ms", 1e3 * first["time_s"],
                         1e3 * limit_s, limit_s / first["time_s"], RANDOM_GOAL, first))
            limit = ub.limits(entries, client, KERNEL_S)[0]
            rows.append(("walk: entries/s", entries["figure"], limit,
                         entries["figure"] / limit, RANDOM_GOAL, entries))
            continue
        bus_s = bus.seconds(ub.ideal(found, client, turnaround))
        if case == "random":
            limit_s = bus_s + RANDOM_COUNT * disk_seconds(profile, 4096)
            name, goal = "random 4 KiB, MB/s", RANDOM_GOAL
        else:
            limit_s = max(bus_s, found["amount"] * 1e6 / stream_rate(profile, case[0]))
            name, goal = "sequential %s, MB/s" % ub.label(case[0]), SEQUENTIAL_GOAL
        limit = found["amount"] / limit_s
        rows.append((name, found["figure"], limit, found["figure"] / limit, goal, found))
    return rows, late


# --- over a UNIX socket, beside the raw responder ----------------------------

class SocketEnd:
    """The far end of a unix link, as rig.Client wants it."""

    def __init__(self, connection):
        self.connection = connection

    def send(self, data):
        self.connection.sendall(data)

    def receive(self, count):
        data = bytearray()
        while len(data) < count:
            piece = self.connection.recv(min(count - len(data), 1 << 20))
            if not piece:
                raise AssertionError("the link closed after %d of %d bytes" % (len(data), count))
            data += piece
        return bytes(data)


def socket_peer(args, argv):
    path = os.path.join(args.work, "disk-link.sock")
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(20)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["IVADI_LINK"] = "unix:" + path
    log = open(os.path.join(args.work, "disk-server-socket.log"), "wb")
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT)
    connection, _ = listener.accept()
    listener.close()
    connection.settimeout(60)
    return process, connection, log


def socket_case(args, mount, case, pattern, raw):
    """Seconds of the measured part of one case, the server or the raw responder."""
    data_path, listed = mount.path("data.bin"), mount.path("listed")
    if raw:
        argv = [args.raw, "list"] if case == "walk" else [args.raw, "read", data_path]
    else:
        argv = [args.server]
    process, connection, log = socket_peer(args, argv)
    end = SocketEnd(connection)
    client = rig.Client(end)
    try:
        if case == "walk":
            started = time.monotonic()
            client.command(rig.CMD_OPEN_PATH, client.field(listed, 4096))
            client.command(rig.CMD_READ_ENTRY)
            end.receive(rig.ENTRY_SIZE)
            opened = time.monotonic()
            rest = client.entries()
            if len(rest) != ENTRIES - 1:
                raise AssertionError("listed %d entries" % (len(rest) + 1))
            return opened - started, time.monotonic() - opened
        if not raw:
            client.command(rig.CMD_SERVE_FILE, client.field(data_path, 1024))
            client.command(rig.CMD_LOCK_FILE)
        size, count = (4096, RANDOM_COUNT) if case == "random" else case
        offsets = random_offsets(count + 1) if case == "random" else \
            [i * size for i in range(count + 1)]
        for number, offset in enumerate(offsets):
            if number == 1:
                started = time.monotonic()
            if client.read_range(offset, size) != expected(pattern, offset, size):
                raise AssertionError("wrong bytes at offset %d" % offset)
        return time.monotonic() - started
    finally:
        connection.close()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()


def socket_rows(args, folder, pattern, profile):
    rows = []
    for case in SOCKET_SEQUENTIAL + ["random", "walk"]:
        times = {}
        for raw in (False, True):
            mount = Mount(args, folder, profile)
            try:
                times[raw] = socket_case(args, mount, case, pattern, raw)
            finally:
                mount.close()
        if case == "walk":
            limit_s = ENTRIES * (profile[3] + args.stat_overhead)
            rows.append(("walk: open-path, ms", 1e3 * times[False][0],
                         1e3 * times[True][0], 1e3 * limit_s, limit_s / times[False][0],
                         RANDOM_GOAL))
            rate = [(ENTRIES - 1) / times[raw][1] for raw in (False, True)]
            rows.append(("walk: entries/s", rate[0], rate[1], None, rate[0] / rate[1], None))
            continue
        size, count = (4096, RANDOM_COUNT) if case == "random" else case
        amount = size * count / 1e6
        if case == "random":
            limit_s = count * disk_seconds(profile, 4096)
            name, goal = "random 4 KiB, MB/s", RANDOM_GOAL
        else:
            limit_s = amount * 1e6 / stream_rate(profile, size)
            name, goal = "sequential %s, MB/s" % ub.label(size), SEQUENTIAL_GOAL
        rows.append((name, amount / times[False], amount / times[True], amount / limit_s,
                     limit_s / times[False], goal))
    return rows


def combined(runs, ratio_at):
    """Each row from the run whose ratio is the median of the runs', with
    the range of the runs' ratios appended."""
    rows = []
    for number in range(len(runs[0])):
        ordered = sorted((run[number][ratio_at], index) for index, run in enumerate(runs))
        median = runs[ordered[len(ordered) // 2][1]][number]
        rows.append(median + ((ordered[0][0], ordered[-1][0]),))
    return rows


def fmt(value):
    if value is None:
        return ""
    return "%.0f" % value if value >= 100 else "%.3f" % value if value < 10 else "%.1f" % value


def met(ratio, goal):
    return ("≥ %.2f" % goal, "yes" if ratio >= goal else "no") if goal else ("", "")


def write(args, usb, socket_found, late):
    out = ["\n## From a slow disk\n\n"]
    out.append(ub.para(
        "ivadi-serve reading from ivadi-slow-disk (bench/slow_disk.cpp), a FUSE file system "
        "over a folder of the bench's files (a 64 MiB file, a folder of %d empty entries): each "
        "read request waits the profile's latency plus its size at the profile's bandwidth, "
        "each lookup, attribute or folder-page request the stat latency; one request at a "
        "time, as a disk with one queue. Not direct_io: the page cache and the kernel's "
        "read-ahead (%d KiB; read requests up to 1 MiB) work as on any mount, and attributes "
        "are cached once asked; the disk is mounted afresh for every case and every program, "
        "so each starts cold." % (ENTRIES, READ_AHEAD // 1024)))
    out.append("| profile | read latency | bandwidth | stat latency |\n|---|---:|---:|---:|\n")
    for name, latency, bandwidth, stat_latency, _ in PROFILES:
        out.append("| %s | %g ms | %g MB/s | %g ms |\n" % (
            name, latency * 1e3, bandwidth / 1e6, stat_latency * 1e3))
    out.append("\n" + ub.para("; ".join("The %s: %s" % (p[0], p[4]) if i == 0 else
                                       "the %s: %s" % (p[0], p[4])
                                       for i, p in enumerate(PROFILES)) + "."))
    out.append(ub.para(
        "The limit of each row is the disk and the bus together, for a server that keeps the "
        "bus busy while the disk reads wherever the next read can be known: a sequential row "
        "the slower of the bus limit and the disk's stream of requests (of the read-ahead "
        "window, %d KiB, or of the read where it is larger, up to 1 MiB, one after another); "
        "a random 4 KiB row the bus limit's time plus one request of 4 KiB per read (its "
        "offset is known only when the request arrives); the open-path of the walk the bus "
        "limit's time plus one stat per entry (its latency and the mount's own round trip, "
        "%.0f µs, measured on a mount without latencies), *open-path* the time from the "
        "open-path command to the first record; the walk's entries, from memory, "
        "the bus limit alone. Over usb: the usb link in the bus model (the section above), "
        "charged with the server's own time at a kernel part of %.0f µs, every decision "
        "also paced to the real clock so that read-ahead has the bus's time to work in (the "
        "rig's own time, where it is longer, gives it more). Over the socket: wall time, "
        "beside the raw responder from the same cold disk. Goals: sequential at least %.2f "
        "of the limit, random 4 KiB and the walk %.2f." % (
            READ_AHEAD // 1024, args.stat_overhead * 1e6, KERNEL_S * 1e6, SEQUENTIAL_GOAL,
            RANDOM_GOAL)))
    if late:
        out.append(ub.para("Warning: the model went on without waiting %d times." % late))
    for profile, rows in usb:
        out.append("### usb link, %s\n\n" % profile[0])
        out.append("| case | after | limit | ratio | %d runs | goal | met | own µs median "
                   "| p99 |\n|---|---:|---:|---:|---|---|---|---:|---:|\n" % REPEATS)
        for name, figure, limit, ratio, goal, stretch, spread in rows:
            own = stretch["own_us"]
            out.append("| %s | %s | %s | %.3f | %.3f–%.3f | %s | %s | %.0f | %.0f |\n" % (
                name, fmt(figure), fmt(limit), ratio, *spread, *met(ratio, goal),
                ub.percentile(own, 0.5), ub.percentile(own, 0.99)))
        out.append("\n")
    for profile, rows in socket_found:
        out.append("### socket link, %s\n\n" % profile[0])
        out.append("| case | ivadi-serve | raw responder | limit | ratio | %d runs | goal | met "
                   "|\n|---|---:|---:|---:|---:|---|---|---|\n" % REPEATS)
        for name, server, raw, limit, ratio, goal, spread in rows:
            out.append("| %s | %s | %s | %s | %.3f | %.3f–%.3f | %s | %s |\n" % (
                name, fmt(server), fmt(raw), fmt(limit), ratio, *spread, *met(ratio, goal)))
        out.append("\n")
    out.append(ub.para(
        "The ratio is the figure over the limit (for the walk's entries over the socket, the "
        "server over the raw responder); each row is the run of %d whose ratio is the median, "
        "with the range of the runs' ratios beside it; *own µs*, over usb, the server's own "
        "time per exchange as charged (for the open-path, the one exchange that reads the "
        "folder). Not modelled: a share's requests in flight together, a disk's own cache "
        "and queue reordering, a seek that depends on the distance, and the time of the "
        "mount's own round trip in a read request (some 50 µs, against a latency of ms)."
        % REPEATS))
    return out


def unavailable(reason):
    return ["\n## From a slow disk\n\n", ub.para("Not measured on this machine: %s." % reason)]


def main():
    parser = argparse.ArgumentParser()
    for name in ("--server", "--raw", "--slow-disk", "--own-time", "--work", "--results"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    for name in ("server", "raw", "slow_disk", "own_time", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))  # the disk runs from /
    os.makedirs(args.work, exist_ok=True)
    started = time.monotonic()
    if not os.path.exists("/dev/fuse"):
        out = unavailable("there is no /dev/fuse")
    elif not os.path.exists(args.slow_disk):
        out = unavailable("ivadi-slow-disk was not built (libfuse3: scripts/deps.sh bench)")
    else:
        folder, pattern = make_files(args.work)
        args.stat_overhead = stat_overhead(args, folder)
        usb, socket_found, late = [], [], 0
        for profile in PROFILES:
            usb_runs, socket_runs = [], []
            for repeat in range(REPEATS):
                print("disk bench: %s, usb link, run %d" % (profile[0], repeat + 1),
                      file=sys.stderr)
                rows, run_late = usb_rows(args, folder, pattern, profile)
                usb_runs.append(rows)
                late += run_late
                print("disk bench: %s, socket link, run %d" % (profile[0], repeat + 1),
                      file=sys.stderr)
                socket_runs.append(socket_rows(args, folder, pattern, profile))
            usb.append((profile, combined(usb_runs, 3)))
            socket_found.append((profile, combined(socket_runs, 4)))
        out = write(args, usb, socket_found, late)
    text = "".join(out).rstrip("\n") + "\n"
    long_lines = [line for line in text.splitlines() if len(line) > ub.WIDTH]
    if long_lines:  # kept all the same: a run of minutes is not thrown away for it
        print("disk bench: lines longer than %d: %r" % (ub.WIDTH, long_lines), file=sys.stderr)
    with open(args.results, "a") as md:
        md.write(text)
    print("disk bench: appended to %s (%.0f s)" % (args.results, time.monotonic() - started),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
