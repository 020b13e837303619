// SPDX-License-Identifier: MIT
// What the fake driver library's one device is: the library's calls, its
// trace and its failure injection (fake_d2xx.cpp) over one of two far ends,
// a TCP peer (tests/windows/fake_far_end_tcp.cpp) or an FTDI chip through
// libftdi1 (far_end_libftdi.cpp, Linux only).
#pragma once

#include <cstdint>
#include <string>

namespace far_end {

// Finds the device; gives its serial number. False when there is none.
bool find(std::string& serial);
// Opens the device that find gave; false when it does not open.
bool open();
// Each setting: false when the device refuses it.
bool reset();
bool purge(uint32_t mask); // bit 0: what waits for the host, bit 1: to send
bool set_usb_parameters(uint32_t in_size, uint32_t out_size);
bool set_latency_timer(unsigned char ms);
bool set_chars(unsigned char event_char, unsigned char event_enable, unsigned char error_char,
               unsigned char error_enable);
// Moves up to count bytes (count > 0); a read waits at most timeout_ms for
// them (0: no limit). The count moved, or -1 when the link has failed.
long read(uint8_t* buffer, uint32_t count, uint32_t timeout_ms);
long write(const uint8_t* buffer, uint32_t count);
void close();

} // namespace far_end
