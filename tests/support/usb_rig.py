# SPDX-License-Identifier: MIT
"""The rig of the usb tests and the usb bench: ivadi-serve started on the
emulated FT232R (tests/usb/ft232r_emulator.py), over the usb link or, through
the fake driver library over libftdi1, the d2xx link, and the client at the
far end of the chip's serial side.
"""

import os
import platform
import signal
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
USB_TESTS = os.path.join(HERE, os.pardir, "usb")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
import protocol_header as protocol  # noqa: E402
from test_case import SKIP, Skip, run_case  # noqa: E402,F401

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
    if USB_TESTS not in sys.path:
        sys.path.insert(0, USB_TESTS)
    try:
        import ft232r_emulator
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
    chip.break_reads()
    try:
        return finish(process, stop=False)
    finally:
        if process.returncode is None:
            process.kill()
            process.communicate()
        chip.stop()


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
