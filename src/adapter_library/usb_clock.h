// SPDX-License-Identifier: MIT
// The clock of the usb transport's chip tuning: the monotonic clock, since an
// empty read lasts longer than the latency period, by how much depends on the
// host. It is a library of its own (ivadi_usb_clock), like libftdi1 beside
// the transport, so that a test that links a fake of libftdi (the target
// property IVADI_FAKE_FTDI) links the fake's clock in its place.
#pragma once

#include "chip_tuning.h"

TuningTime usb_clock();
