# SPDX-License-Identifier: MIT
"""An FTDI chip's bulk packets at full speed, as the emulated chip makes
them and the bus model times them: at most 64 bytes, each IN packet led by
two modem-status bytes. (A high-speed chip's packets hold up to 512.)"""

PACKET = 64
STATUS = b"\x01\x60"  # CTS and DSR set, transmitter empty
DATA_PER_PACKET = PACKET - len(STATUS)
