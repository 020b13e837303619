// SPDX-License-Identifier: MIT
#include "fake_ftdi.h"

#include "chip_tuning.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libusb.h>
#include <string>

// The usb link's clock and its look at device nodes (transport_usb.cpp),
// pointed at the fake's.
extern TuningTime (*usb_clock)();
extern int (*usb_node_error)(const char* path);

namespace {

// Stands in for the libftdi and libusb functions by defining them under the same names, all
// working on one shared state. A test resets that state, scripts devices, results and a failure
// into it, then runs the transport and inspects the call log, the written bytes and the live
// counts. Steps that configure the device pass through one helper that logs them and injects the
// failure; reads and writes log themselves and take their results from scripts.
FakeFtdi state;

// A device handle is the address of its FakeDevice entry.
libusb_device* handle_of(FakeDevice& device) {
    // The handle points into the devices vector, so changing or resetting that vector after a
    // listing leaves earlier handles dangling.
    return reinterpret_cast<libusb_device*>(&device);
}
FakeDevice& device_of(libusb_device* handle) {
    return *reinterpret_cast<FakeDevice*>(handle);
}

// Logs the call; gives true when it is the one to fail.
bool fails(ftdi_context* ftdi, const std::string& name, const std::string& detail = "") {
    // Logged before the failure check, so a failing call shows up too. Only the name is compared:
    // "open" fails whatever the serial in the detail.
    state.calls.push_back(detail.empty() ? name : name + " " + detail);
    if (state.failing != name) return false;
    ftdi->error_str = "fake failure";
    return true;
}

void copy_string(char* to, int size, const std::string& from) {
    if (to == nullptr || size <= 0) return;
    std::strncpy(to, from.c_str(), static_cast<size_t>(size) - 1);
    // strncpy adds no terminator when the text fills the space: "ABCDEF" into 4 bytes becomes
    // "ABC" only through this line.
    to[size - 1] = '\0';
}

} // namespace

FakeFtdi& fake_ftdi() {
    return state;
}

void reset_fake_ftdi() {
    state = FakeFtdi{};
    usb_clock = [] { return state.now; };
    usb_node_error = [](const char* path) {
        for (const FakeDevice& device : state.devices) {
            char node[32];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", device.bus, device.address);
            if (node == std::string(path)) return device.node_error;
        }
        return ENOENT;
    };
}

extern "C" {

ftdi_context* ftdi_new(void) {
    if (state.usb_unusable) return nullptr;
    auto* ftdi = new ftdi_context{};
    ftdi->usb_read_timeout = 5000; // libftdi's defaults, to see them changed
    ftdi->usb_write_timeout = 5000;
    state.context = ftdi;
    ++state.live_contexts;
    return ftdi;
}

void ftdi_free(ftdi_context* ftdi) {
    state.calls.push_back("free");
    --state.live_contexts;
    delete ftdi;
}

int ftdi_usb_find_all(ftdi_context* ftdi, ftdi_device_list** devlist, int, int) {
    if (state.find_all_error < 0) {
        ftdi->error_str = "libusb_get_device_list() failed";
        return state.find_all_error;
    }
    *devlist = nullptr;
    // Each node is put in front of the list, so walking backwards keeps the attached order: B2
    // goes in first, then A1 ahead of it.
    for (auto device = state.devices.rbegin(); device != state.devices.rend(); ++device)
        *devlist = new ftdi_device_list{*devlist, handle_of(*device)};
    if (*devlist != nullptr) ++state.live_lists; // none found allocates nothing
    return static_cast<int>(state.devices.size());
}

void ftdi_list_free(ftdi_device_list** devlist) {
    while (*devlist != nullptr) {
        ftdi_device_list* next = (*devlist)->next;
        delete *devlist;
        *devlist = next;
    }
    // Counts down even for a null list, which the search never counted; freeing one would leave
    // -1.
    --state.live_lists;
}

int ftdi_usb_get_strings(ftdi_context* ftdi, libusb_device* dev, char*, int, char* description,
                         int description_len, char* serial, int serial_len) {
    const FakeDevice& device = device_of(dev);
    // Returns before either buffer is written, so the caller's contents stay as they were.
    if (!device.serial_readable) {
        ftdi->error_str = "libusb_open() failed";
        return -4;
    }
    copy_string(description, description_len, device.description);
    copy_string(serial, serial_len, device.serial);
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    return static_cast<uint8_t>(device_of(dev).bus);
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    return static_cast<uint8_t>(device_of(dev).address);
}

int libusb_control_transfer(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t,
                            unsigned char*, uint16_t length, unsigned int) {
    return state.gone ? static_cast<int>(LIBUSB_ERROR_NO_DEVICE) : length;
}

int ftdi_usb_open_dev(ftdi_context* ftdi, libusb_device* dev) {
    if (fails(ftdi, "open", device_of(dev).serial)) {
        // Replaces the helper's generic text with one particular to opening.
        ftdi->error_str = "inappropriate permissions on device!";
        return -8;
    }
    return 0;
}

int ftdi_usb_close(ftdi_context*) {
    state.calls.push_back("close");
    return 0;
}

int ftdi_usb_reset(ftdi_context* ftdi) {
    return fails(ftdi, "reset") ? -1 : 0;
}
int ftdi_tciflush(ftdi_context* ftdi) {
    return fails(ftdi, "tciflush") ? -1 : 0;
}
int ftdi_tcoflush(ftdi_context* ftdi) {
    return fails(ftdi, "tcoflush") ? -1 : 0;
}

int ftdi_read_data_set_chunksize(ftdi_context* ftdi, unsigned int chunksize) {
    return fails(ftdi, "chunksize", std::to_string(chunksize)) ? -1 : 0;
}

int ftdi_write_data_set_chunksize(ftdi_context* ftdi, unsigned int chunksize) {
    return fails(ftdi, "write_chunksize", std::to_string(chunksize)) ? -1 : 0;
}

int ftdi_set_latency_timer(ftdi_context* ftdi, unsigned char latency) {
    return fails(ftdi, "latency", std::to_string(latency)) ? -1 : 0;
}

int ftdi_set_event_char(ftdi_context* ftdi, unsigned char eventch, unsigned char enable) {
    return fails(ftdi, "event", std::to_string(eventch) + (enable ? "" : " off")) ? -1 : 0;
}

int ftdi_read_data(ftdi_context*, unsigned char* buf, int size) {
    state.calls.push_back("read " + std::to_string(size));
    if (state.read_results.empty()) return -666;
    int result = state.read_results.front();
    state.read_results.erase(state.read_results.begin());
    // Only a scripted 0 moves the clock: at 2 ms each, 500 empty reads make one second.
    if (result == 0) state.now += state.empty_read_time;
    if (result < 0) return result;
    // The smallest of the three wins: a scripted 10 with 7 asked for and 3 bytes left gives 3.
    int count = std::min({result, size, static_cast<int>(state.incoming.size())});
    std::memcpy(buf, state.incoming.data(), static_cast<size_t>(count));
    state.incoming.erase(0, static_cast<size_t>(count));
    return count;
}

int ftdi_write_data(ftdi_context*, const unsigned char* buf, int size) {
    state.calls.push_back("write " + std::to_string(size));
    int result = size;
    if (!state.write_results.empty()) {
        // A scripted 4 for a 10-byte write accepts 4; a negative error passes through min
        // unchanged and appends nothing.
        result = std::min(state.write_results.front(), size);
        state.write_results.erase(state.write_results.begin());
    }
    if (result > 0) state.written.append(reinterpret_cast<const char*>(buf), result);
    return result;
}

const char* ftdi_get_error_string(ftdi_context* ftdi) {
    return ftdi->error_str;
}

} // extern "C"
