# SPDX-License-Identifier: MIT
"""The FT232R's bulk packets, as the emulated chip makes them and the bus
model times them: at most 64 bytes, each IN packet led by two modem-status
bytes."""

PACKET = 64
STATUS = b"\x01\x60"  # CTS and DSR set, transmitter empty
DATA_PER_PACKET = PACKET - len(STATUS)
