// SPDX-License-Identifier: MIT
#include "usb_clock.h"

#include <chrono>

// Time since the steady clock's arbitrary epoch: only differences between readings mean anything.
TuningTime usb_clock() {
    return std::chrono::steady_clock::now().time_since_epoch();
}
