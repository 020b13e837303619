// SPDX-License-Identifier: MIT
// What the usb transport asks of the system itself, beside libftdi1: the
// clock of its chip tuning, and whether a device's node opens. A library of
// its own (ivadi_usb_system), like libftdi1 beside the transport, so that a
// test that links a fake of libftdi (the target property IVADI_FAKE_FTDI)
// links the fake's answers in its place.
#pragma once

#include "chip_tuning.h"

// The monotonic clock, since an empty read lasts longer than the latency
// period, by how much depends on the host.
TuningTime usb_clock();

// Why a device's node does not open, as an errno value; 0 when it opens.
// libftdi gives only "libusb_open() failed" and keeps libusb's reason, so
// the node is opened again as libusb opens it, read and write.
int usb_node_error(const char* path);
