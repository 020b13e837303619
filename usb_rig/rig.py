# SPDX-License-Identifier: MIT
"""The rig of the usb tests and the usb bench: ivadi-serve started on the
emulated FT232R (ft232r_emulator.py), over the usb link or, through the fake
driver library over libftdi1, the d2xx link, and the client at the far end
of the chip's serial side.

    with rig.served(rig.load_emulator(), server) as session:
        rig.Client(session.chip).command(rig.CMD_READY)
    status, out, err = session.ended
"""

import contextlib
import os
import platform
import signal
import struct
import subprocess
import sys

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "support")
sys.dont_write_bytecode = True  # nothing written into the source tree
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)
import protocol_header as protocol  # noqa: E402
from test_case import Skip  # noqa: E402

SERIAL = "IVA00001"
CMD_READY, CMD_OPEN_PATH, CMD_READ_ENTRY, CMD_SERVE_FILE, CMD_LOCK_FILE = (
    bytes([protocol.CMD_READY]), bytes([protocol.CMD_OPEN_PATH]),
    bytes([protocol.CMD_READ_ENTRY]), bytes([protocol.CMD_SERVE_FILE]),
    bytes([protocol.CMD_LOCK_FILE]))
ANS_READY = bytes([protocol.ANS_READY])
ENTRY_SIZE = protocol.ENTRY_SIZE
ENTRY_PATH_SIZE = protocol.ENTRY_PATH_SIZE


def load_emulator():
    if platform.machine() != "x86_64":
        raise Skip("the emulated chip knows the usbfs layout of x86_64 only")
    try:
        from . import ft232r_emulator
    except (ImportError, ValueError) as error:
        raise Skip("umockdev for Python is missing (%s): run scripts/deps.sh usb-test" % error)
    return ft232r_emulator


def server_environment(extra, link=None):
    env = {k: v for k, v in os.environ.items() if k != "IVADI_LINK"}
    env.update(extra)
    # A sanitizer build must tolerate the preloaded umockdev library.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    if link is not None:
        env["IVADI_LINK"] = link
    return env


def start_server(server, env, log=None):
    """Its output is piped, or goes to the file log (for a long run: a pipe
    that nobody reads would fill and stop the server)."""
    if log is not None:
        return subprocess.Popen([server], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
    return subprocess.Popen([server], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process, stop=True):
    """Stops the server (unless it ends by itself); gives status, out, err."""
    if stop:
        process.send_signal(signal.SIGTERM)
    try:
        out, err = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError("the server did not end: %r" % out)
    return process.returncode, (out or b"").decode("latin-1"), (err or b"").decode("latin-1")


def start_served(emulator, server, log=None, d2xx_library=None, preload=(), extra_env=None,
                 **chip_options):
    """The server on the emulated chip: over the usb link, or over the d2xx
    link when d2xx_library names the folder of a driver library on it.
    preload: libraries loaded into the server ahead of umockdev's preload."""
    chip = emulator.Ft232r(SERIAL, **chip_options).start()
    env = chip.environment()
    env["LD_PRELOAD"] = " ".join(list(preload) + [env["LD_PRELOAD"]])
    env.update(extra_env or {})
    link = None
    if d2xx_library is not None:
        env["LD_LIBRARY_PATH"], link = d2xx_library, "d2xx"
    process = start_server(server, server_environment(env, link), log)
    try:
        chip.wait_for_reader()
    except AssertionError:
        process.kill()
        chip.stop()
        raise
    return chip, process


def end_served(chip, process):
    """Ends the server by failing the chip's reads; gives status, out, err."""
    chip.break_reads()
    try:
        return finish(process, stop=False)
    finally:
        put_away(chip, process)


def put_away(chip, process):
    """Kills the server unless it has ended, and stops the chip."""
    if process.returncode is None:
        process.kill()
        process.communicate()
    chip.stop()


class Session:
    """The server on the emulated chip, as served() gives it."""

    def __init__(self, chip, process):
        self.chip, self.process = chip, process
        self.ended = None  # the server's status, out and err, once it ended

    def end(self, break_reads=True):
        """Ends the server by failing the chip's reads (or, with break_reads
        False, waits for it to end by itself); gives status, out, err."""
        if self.ended is None:
            if break_reads:
                self.chip.break_reads()
            self.ended = finish(self.process, stop=False)
        return self.ended


@contextlib.contextmanager
def served(emulator, server, **options):
    """A session of start_served(emulator, server, **options): leaving it
    ends the server as end() does, unless it has ended, and stops the chip;
    when the body fails, the server is killed."""
    session = Session(*start_served(emulator, server, **options))
    try:
        yield session
        session.end()
    finally:
        put_away(session.chip, session.process)


def ready_line(count):
    return protocol.LOG_READY % (protocol.CMD_READY, count)


def in_order(text, fragments):
    """Each fragment is in text, after the one before."""
    position = 0
    for fragment in fragments:
        found = text.find(fragment, position)
        assert found >= 0, "missing after offset %d: %r\nlog:\n%s" % (position, fragment, text)
        position = found + len(fragment)


def make_files(root):
    """A folder to serve under root: a small file, a hidden one, a big
    one and a subfolder. Gives the folder and the big file's bytes."""
    directory = os.path.join(root, "served")
    os.mkdir(directory)
    os.mkdir(os.path.join(directory, "sub"))
    with open(os.path.join(directory, "small.txt"), "wb") as f:
        f.write(b"0123456789")
    with open(os.path.join(directory, ".hidden"), "wb") as f:
        f.write(b"h")
    big = bytes((i * 7 + i // 251) & 0xFF for i in range(200000))
    with open(os.path.join(directory, "big.bin"), "wb") as f:
        f.write(big)
    return directory, big


class Client:
    """The device at the far end of the chip's serial side."""

    def __init__(self, chip):
        self.chip = chip

    def command(self, byte, payload=b""):
        self.chip.send(byte)
        assert self.chip.receive(1) == ANS_READY
        self.chip.send(payload)

    def field(self, text, size):
        data = text.encode()
        return data + bytes(size - len(data))

    def entries(self):
        found = []
        while True:
            self.command(CMD_READ_ENTRY)
            entry = self.chip.receive(ENTRY_SIZE)
            if entry == bytes(ENTRY_SIZE):
                return found
            path = entry[:ENTRY_PATH_SIZE].split(b"\0", 1)[0].decode()
            size, is_dir, zero = struct.unpack_from("<iII", entry, ENTRY_PATH_SIZE)
            assert zero == 0
            found.append((path, size, is_dir))

    def read_range(self, offset, size):
        self.chip.send(struct.pack("<II", offset, size))
        return self.chip.receive(size)
