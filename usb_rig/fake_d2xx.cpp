// SPDX-License-Identifier: MIT
// A test fake of the adapter maker's driver library, built as libftd2xx.so or
// ftd2xx.dll, that the d2xx loader of the stand-in takes for the real one.
// Its one device is a far end (fake_far_end.h): a TCP peer, or on Linux an
// FTDI chip through libftdi1.
//
// Environment:
//   IVADI_FAKE_D2XX_LINK   tcp:HOST:PORT of the TCP far end
//   IVADI_FAKE_D2XX_FAIL   NAME or NAME:N: the Nth call (default 1st) of the
//                          call NAME (e.g. FT_Purge:2) fails with status 4
//                          (a configuration call with status 18)
//   IVADI_FAKE_D2XX_TRACE  file that gets one line per call but FT_Read and
//                          FT_Write, with the arguments it was given
// Built with FAKE_WITHOUT_CLOSE it lacks FT_Close, as a broken install would;
// with FAKE_WITHOUT_EXTRAS it lacks FT_SetLatencyTimer and FT_SetChars.
//
// The chip variant (build/default/usb_rig/d2xx_over_libftdi/libftd2xx.so) runs
// the server's d2xx link through the emulated chip under umockdev, as
// tests/usb/d2xx_link_test.py does:
//   LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=<the testbed's folder>
//   LD_LIBRARY_PATH=build/default/usb_rig/d2xx_over_libftdi IVADI_LINK=d2xx ivadi-serve
#include "fake_far_end.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#define FAKE_API WINAPI
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_API
#endif

using status_t = uint32_t;
using word_t = uint32_t;
using uchar_t = unsigned char;

namespace {

constexpr status_t OK = 0, INVALID_HANDLE = 1, NOT_FOUND = 2, NOT_OPENED = 3, IO_ERROR = 4,
                   INVALID_PARAMETER = 6;
// What a failing configuration call returns: not a code the stand-in uses
// itself, so tests see that the driver's own status reaches the messages.
constexpr status_t CONFIGURE_FAILED = 18;
constexpr size_t SERIAL_SIZE = 64;

struct device {
    bool listed = false;
    bool opened = false;
    std::string serial;
    word_t read_timeout_ms = 0;
} the_device;

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

void trace(const char* format, ...) {
    const char* path = std::getenv("IVADI_FAKE_D2XX_TRACE");
    if (path == nullptr || *path == '\0') return;
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// The call that IVADI_FAKE_D2XX_FAIL names and which of its calls fails;
// read once, so that no read or write of the driver's looks it up.
struct failure {
    bool set = false;
    std::string name;
    int nth = 1;
};

failure wanted_failure() {
    failure wanted;
    const char* setting = std::getenv("IVADI_FAKE_D2XX_FAIL");
    if (setting == nullptr) return wanted;
    wanted.set = true;
    wanted.name = setting;
    size_t colon = wanted.name.find(':');
    if (colon != std::string::npos) {
        wanted.nth = std::atoi(wanted.name.c_str() + colon + 1);
        wanted.name.resize(colon);
    }
    return wanted;
}

// True when this call of NAME is the one IVADI_FAKE_D2XX_FAIL names.
bool should_fail(const char* name) {
    static const failure wanted = wanted_failure();
    if (!wanted.set) return false;
    static int calls[16];
    static const char* names[16];
    int slot = 0;
    while (slot < 15 && names[slot] != nullptr && std::strcmp(names[slot], name) != 0)
        ++slot;
    names[slot] = name;
    int nth = ++calls[slot];
    return wanted.name == name && wanted.nth == nth;
}

bool is_open(void* handle) {
    return handle == &the_device && the_device.opened;
}

// A configuration call that is told to fail, or made on a handle that is not
// open, fails before it reaches the far end.
status_t refusal(const char* name, void* handle) {
    if (should_fail(name)) return CONFIGURE_FAILED;
    return is_open(handle) ? OK : INVALID_HANDLE;
}

status_t far_end_status(bool done) {
    return done ? OK : IO_ERROR;
}

} // namespace

FAKE_EXPORT status_t FAKE_API FT_ListDevices(void* index, void* buffer, word_t flags) {
    trace("FT_ListDevices %lu 0x%08X",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(index)), flags);
    if (should_fail("FT_ListDevices")) return IO_ERROR;
    if (index != nullptr || buffer == nullptr || flags != 0x40000001) return INVALID_PARAMETER;
    if (!the_device.listed) the_device.listed = far_end::find(the_device.serial);
    if (!the_device.listed) return NOT_FOUND;
    std::memset(buffer, 0, SERIAL_SIZE);
    std::memcpy(buffer, the_device.serial.data(),
                the_device.serial.size() < SERIAL_SIZE ? the_device.serial.size()
                                                       : SERIAL_SIZE - 1);
    return OK;
}

FAKE_EXPORT status_t FAKE_API FT_OpenEx(void* serial, word_t flags, void** handle) {
    trace("FT_OpenEx %s %u", serial != nullptr ? static_cast<const char*>(serial) : "(null)",
          flags);
    if (should_fail("FT_OpenEx")) return IO_ERROR;
    if (serial == nullptr || handle == nullptr || flags != 1) return INVALID_PARAMETER;
    if (!the_device.listed || the_device.serial != static_cast<const char*>(serial))
        return NOT_FOUND;
    if (the_device.opened || !far_end::open()) return NOT_OPENED;
    the_device.opened = true;
    *handle = &the_device;
    return OK;
}

FAKE_EXPORT status_t FAKE_API FT_ResetDevice(void* handle) {
    trace("FT_ResetDevice");
    status_t refused = refusal("FT_ResetDevice", handle);
    return refused != OK ? refused : far_end_status(far_end::reset());
}

FAKE_EXPORT status_t FAKE_API FT_SetTimeouts(void* handle, word_t read_ms, word_t write_ms) {
    trace("FT_SetTimeouts %u %u", read_ms, write_ms);
    status_t refused = refusal("FT_SetTimeouts", handle);
    if (refused == OK) the_device.read_timeout_ms = read_ms;
    return refused;
}

FAKE_EXPORT status_t FAKE_API FT_Purge(void* handle, word_t mask) {
    trace("FT_Purge %u", mask);
    status_t refused = refusal("FT_Purge", handle);
    return refused != OK ? refused : far_end_status(far_end::purge(mask));
}

FAKE_EXPORT status_t FAKE_API FT_SetUSBParameters(void* handle, word_t in_size, word_t out_size) {
    trace("FT_SetUSBParameters %u %u", in_size, out_size);
    status_t refused = refusal("FT_SetUSBParameters", handle);
    return refused != OK ? refused : far_end_status(far_end::set_usb_parameters(in_size, out_size));
}

#ifndef FAKE_WITHOUT_EXTRAS
FAKE_EXPORT status_t FAKE_API FT_SetLatencyTimer(void* handle, uchar_t ms) {
    trace("FT_SetLatencyTimer %u", ms);
    status_t refused = refusal("FT_SetLatencyTimer", handle);
    return refused != OK ? refused : far_end_status(far_end::set_latency_timer(ms));
}

FAKE_EXPORT status_t FAKE_API FT_SetChars(void* handle, uchar_t event_char, uchar_t event_enable,
                                          uchar_t error_char, uchar_t error_enable) {
    trace("FT_SetChars %u %u %u %u", event_char, event_enable, error_char, error_enable);
    status_t refused = refusal("FT_SetChars", handle);
    return refused != OK ? refused
                         : far_end_status(far_end::set_chars(event_char, event_enable, error_char,
                                                             error_enable));
}
#endif

FAKE_EXPORT status_t FAKE_API FT_Read(void* handle, void* buffer, word_t count, word_t* moved) {
    *moved = 0;
    if (should_fail("FT_Read")) return IO_ERROR;
    if (!is_open(handle)) return INVALID_HANDLE;
    if (count == 0) return OK;
    long got = far_end::read(static_cast<uint8_t*>(buffer), count, the_device.read_timeout_ms);
    if (got < 0) return IO_ERROR; // the far end has gone
    *moved = static_cast<word_t>(got);
    return OK;
}

FAKE_EXPORT status_t FAKE_API FT_Write(void* handle, void* buffer, word_t count, word_t* moved) {
    *moved = 0;
    if (should_fail("FT_Write")) return IO_ERROR;
    if (!is_open(handle)) return INVALID_HANDLE;
    if (count == 0) return OK;
    long sent = far_end::write(static_cast<const uint8_t*>(buffer), count);
    if (sent < 0) return IO_ERROR;
    *moved = static_cast<word_t>(sent);
    return OK;
}

#ifndef FAKE_WITHOUT_CLOSE
FAKE_EXPORT status_t FAKE_API FT_Close(void* handle) {
    bool open = is_open(handle);
    trace(open ? "FT_Close" : "FT_Close on a handle that is not open");
    if (!open) return INVALID_HANDLE;
    far_end::close();
    the_device = device{};
    return OK;
}
#endif
