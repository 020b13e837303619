// SPDX-License-Identifier: MIT
// The fake driver library's far end (fake_d2xx.cpp) as an FTDI chip driven
// through libftdi1, so that the d2xx link can run through an emulated chip
// (ft232r_emulator.py) as the usb link does. It behaves as the maker's
// driver does: the first chip found is the device, the latency timer starts
// at the driver's default of 16 ms, a write leaves as one transfer, and a
// read waits until the whole count has arrived or its time-out has run out
// (0: no limit), keeping what arrived in time.
#include "fake_far_end.h"

#include <chrono>
#include <climits>
#include <ftdi.h>

namespace {

constexpr unsigned char DRIVER_LATENCY_MS = 16;
constexpr int WRITE_CHUNK = 65536;
constexpr int SERIAL_SIZE = 64;

ftdi_context* ftdi = nullptr;
ftdi_device_list* devices = nullptr;
libusb_device* listed = nullptr;
bool opened = false;

int clamp_to_int(uint32_t count) {
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

} // namespace

namespace far_end {

bool find(std::string& serial) {
    if (ftdi == nullptr) ftdi = ftdi_new();
    if (ftdi == nullptr) return false;
    if (devices != nullptr) ftdi_list_free(&devices);
    if (ftdi_usb_find_all(ftdi, &devices, 0, 0) <= 0) return false;
    listed = devices->dev;
    char found[SERIAL_SIZE] = {};
    if (ftdi_usb_get_strings(ftdi, listed, nullptr, 0, nullptr, 0, found, SERIAL_SIZE) < 0)
        return false;
    serial = found;
    return true;
}

// The driver's read time-out is read()'s own loop and its writes wait
// without limit, as the TCP far end's do, so libusb gets no time limit: one
// would arm and disarm a timer around every transfer, a cost of this fake's
// that the driver has not, and a transfer that timed out would be cancelled
// with the bytes it already holds.
bool open() {
    if (listed == nullptr || opened || ftdi_usb_open_dev(ftdi, listed) < 0) return false;
    opened = true;
    ftdi->usb_read_timeout = 0;
    ftdi->usb_write_timeout = 0;
    return ftdi_set_latency_timer(ftdi, DRIVER_LATENCY_MS) >= 0 &&
           ftdi_write_data_set_chunksize(ftdi, WRITE_CHUNK) >= 0;
}

bool reset() {
    return ftdi_usb_reset(ftdi) >= 0;
}

// libftdi 1.5 names its flush calls for the host's side.
bool purge(uint32_t mask) {
    if ((mask & 1) != 0 && ftdi_tciflush(ftdi) < 0) return false;
    if ((mask & 2) != 0 && ftdi_tcoflush(ftdi) < 0) return false;
    return true;
}

bool set_usb_parameters(uint32_t in_size, uint32_t) {
    return in_size == 0 || ftdi_read_data_set_chunksize(ftdi, in_size) >= 0;
}

bool set_latency_timer(unsigned char ms) {
    return ftdi_set_latency_timer(ftdi, ms) >= 0;
}

bool set_chars(unsigned char event_char, unsigned char event_enable, unsigned char error_char,
               unsigned char error_enable) {
    return ftdi_set_event_char(ftdi, event_char, event_enable) >= 0 &&
           ftdi_set_error_char(ftdi, error_char, error_enable) >= 0;
}

// An empty ftdi_read_data lasts one latency period (the chip's status-only
// packet), so the loop waits without spinning.
long read(uint8_t* buffer, uint32_t count, uint32_t timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    uint32_t got = 0;
    while (got < count) {
        int n = ftdi_read_data(ftdi, buffer + got, clamp_to_int(count - got));
        if (n < 0) return -1;
        got += static_cast<uint32_t>(n);
        if (n == 0 && timeout_ms != 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms))
            break;
    }
    return got;
}

long write(const uint8_t* buffer, uint32_t count) {
    uint32_t sent = 0;
    while (sent < count) {
        int n = ftdi_write_data(ftdi, buffer + sent, clamp_to_int(count - sent));
        if (n <= 0) return -1;
        sent += static_cast<uint32_t>(n);
    }
    return sent;
}

void close() {
    if (opened) ftdi_usb_close(ftdi);
    opened = false;
    if (devices != nullptr) ftdi_list_free(&devices);
    listed = nullptr;
    ftdi_free(ftdi);
    ftdi = nullptr;
}

} // namespace far_end
