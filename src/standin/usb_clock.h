// SPDX-License-Identifier: MIT
// The monotonic clock by which the usb link tells that the client has been
// quiet for a second. It is the system's steady clock; a test points it at a
// clock of its own.
#pragma once

#include <chrono>

using UsbClock = std::chrono::steady_clock::duration (*)();
extern UsbClock usb_clock;
