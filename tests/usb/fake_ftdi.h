// SPDX-License-Identifier: MIT
// A scripted fake of the few libftdi calls that the usb transport makes:
// attached devices, a failure to inject at one step, what reads hand out and
// writes accept, and a log of the calls made.
#pragma once

#include <ftdi.h>

#include <chrono>
#include <string>
#include <vector>

struct FakeDevice {
    std::string serial;
    bool serial_readable = true; // false: reading its strings fails
    std::string description = "FT232R USB UART";
    int bus = 1;
    int address = 2;
    int node_error = 0; // errno for opening its node, 0: it opens
};

struct FakeFtdi {
    bool usb_unusable = false; // ftdi_new gives null
    int find_all_error = 0;    // negative: the device search fails with it
    std::vector<FakeDevice> devices;
    // The call that fails: "open", "reset", "tciflush", "tcoflush",
    // "chunksize", "write_chunksize", "latency" or "event".
    std::string failing;
    // The device unplugged: a libusb request fails with LIBUSB_ERROR_NO_DEVICE.
    bool gone = false;
    // Successive ftdi_read_data results: a byte count (capped at the size
    // asked for) or a negative error. An exhausted script fails the read.
    std::vector<int> read_results;
    std::string incoming; // the bytes that reads hand out, in order
    // Successive ftdi_write_data results; an empty script accepts all.
    std::vector<int> write_results;
    std::string written;
    // The usb link's clock for its tuning: it moves only by
    // empty_read_time at each ftdi_read_data that brings nothing.
    std::chrono::steady_clock::duration now{};
    std::chrono::steady_clock::duration empty_read_time = std::chrono::milliseconds(2);
    std::vector<std::string> calls;  // "open B2", "read 10", "latency 2", ...
    ftdi_context* context = nullptr; // the latest made by ftdi_new
    int live_contexts = 0;
    int live_lists = 0;
};

// The fake's state, reset to an empty machine by reset_fake_ftdi, which also
// points the transport's clock and its look at device nodes at the fake's.
FakeFtdi& fake_ftdi();
void reset_fake_ftdi();
