// SPDX-License-Identifier: MIT
// A test fake of the adapter maker's driver library, built as libftd2xx.so or
// ftd2xx.dll, that the d2xx loader of the stand-in takes for the real one.
// It finds its one device (serial FAKE0001) by connecting to a TCP far end,
// as the stand-in's own links do, so that no far end means no device; once
// opened it moves the link's bytes over that connection, at most FAKE_PIECE
// bytes per call so that the loader's loops are exercised.
//
// Environment:
//   IVADI_FAKE_D2XX_LINK   tcp:HOST:PORT of the far end
//   IVADI_FAKE_D2XX_FAIL   NAME or NAME:N: the Nth call (default 1st) of the
//                          call NAME (e.g. FT_Purge:2) fails with status 4
//   IVADI_FAKE_D2XX_TRACE  file that gets one line per call but FT_Read and
//                          FT_Write, with the arguments it was given
// Built with FAKE_WITHOUT_CLOSE it lacks FT_Close, as a broken install would.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#define FAKE_API WINAPI
using fake_socket = SOCKET;
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_API
using fake_socket = int;
constexpr fake_socket INVALID_SOCKET = -1;
#endif

using status_t = uint32_t;
using word_t = uint32_t;

namespace {

constexpr status_t OK = 0, INVALID_HANDLE = 1, NOT_FOUND = 2, NOT_OPENED = 3, IO_ERROR = 4,
                   INVALID_PARAMETER = 6;
// What a failing configuration call returns: not a code the stand-in uses
// itself, so tests see that the driver's own status reaches the messages.
constexpr status_t CONFIGURE_FAILED = 18;
constexpr const char* SERIAL = "FAKE0001";
constexpr word_t FAKE_PIECE = 1000;

struct device {
    fake_socket link = INVALID_SOCKET; // connected by listing
    bool opened = false;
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

// True when this call of NAME is the one IVADI_FAKE_D2XX_FAIL names.
bool should_fail(const char* name) {
    static int calls[16];
    static const char* names[16];
    int slot = 0;
    while (slot < 15 && names[slot] != nullptr && std::strcmp(names[slot], name) != 0)
        ++slot;
    names[slot] = name;
    int nth = ++calls[slot];
    const char* setting = std::getenv("IVADI_FAKE_D2XX_FAIL");
    if (setting == nullptr) return false;
    std::string wanted = setting;
    int wanted_nth = 1;
    size_t colon = wanted.find(':');
    if (colon != std::string::npos) {
        wanted_nth = std::atoi(wanted.c_str() + colon + 1);
        wanted.resize(colon);
    }
    return wanted == name && wanted_nth == nth;
}

void close_link(fake_socket s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

// Connects to the far end that IVADI_FAKE_D2XX_LINK names.
fake_socket connect_far_end() {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_SOCKET;
#endif
    const char* setting = std::getenv("IVADI_FAKE_D2XX_LINK");
    if (setting == nullptr || std::strncmp(setting, "tcp:", 4) != 0) return INVALID_SOCKET;
    std::string address = setting + 4;
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return INVALID_SOCKET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.substr(0, colon).c_str(), address.c_str() + colon + 1, &hints,
                    &found) != 0)
        return INVALID_SOCKET;
    fake_socket s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s != INVALID_SOCKET &&
        connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        close_link(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    return s;
}

bool is_open(void* handle) {
    return handle == &the_device && the_device.opened;
}

word_t piece(word_t count) {
    return count < FAKE_PIECE ? count : FAKE_PIECE;
}

} // namespace

FAKE_EXPORT status_t FAKE_API FT_ListDevices(void* index, void* buffer, word_t flags) {
    trace("FT_ListDevices %lu 0x%08X",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(index)), flags);
    if (should_fail("FT_ListDevices")) return IO_ERROR;
    if (index != nullptr || buffer == nullptr || flags != 0x40000001) return INVALID_PARAMETER;
    if (the_device.link == INVALID_SOCKET) the_device.link = connect_far_end();
    if (the_device.link == INVALID_SOCKET) return NOT_FOUND;
    std::strcpy(static_cast<char*>(buffer), SERIAL);
    return OK;
}

FAKE_EXPORT status_t FAKE_API FT_OpenEx(void* serial, word_t flags, void** handle) {
    trace("FT_OpenEx %s %u", serial != nullptr ? static_cast<const char*>(serial) : "(null)",
          flags);
    if (should_fail("FT_OpenEx")) return IO_ERROR;
    if (serial == nullptr || handle == nullptr || flags != 1) return INVALID_PARAMETER;
    if (std::strcmp(static_cast<const char*>(serial), SERIAL) != 0) return NOT_FOUND;
    if (the_device.link == INVALID_SOCKET || the_device.opened) return NOT_OPENED;
    the_device.opened = true;
    *handle = &the_device;
    return OK;
}

// A configuration call: fails when told to, else succeeds on an open handle.
static status_t configure_result(const char* name, void* handle) {
    if (should_fail(name)) return CONFIGURE_FAILED;
    return is_open(handle) ? OK : INVALID_HANDLE;
}

FAKE_EXPORT status_t FAKE_API FT_ResetDevice(void* handle) {
    trace("FT_ResetDevice");
    return configure_result("FT_ResetDevice", handle);
}

FAKE_EXPORT status_t FAKE_API FT_SetTimeouts(void* handle, word_t read_ms, word_t write_ms) {
    trace("FT_SetTimeouts %u %u", read_ms, write_ms);
    return configure_result("FT_SetTimeouts", handle);
}

FAKE_EXPORT status_t FAKE_API FT_Purge(void* handle, word_t mask) {
    trace("FT_Purge %u", mask);
    return configure_result("FT_Purge", handle);
}

FAKE_EXPORT status_t FAKE_API FT_SetUSBParameters(void* handle, word_t in_size, word_t out_size) {
    trace("FT_SetUSBParameters %u %u", in_size, out_size);
    return configure_result("FT_SetUSBParameters", handle);
}

FAKE_EXPORT status_t FAKE_API FT_Read(void* handle, void* buffer, word_t count, word_t* moved) {
    *moved = 0;
    if (should_fail("FT_Read")) return IO_ERROR;
    if (!is_open(handle)) return INVALID_HANDLE;
    if (count == 0) return OK;
    int got = static_cast<int>(
        recv(the_device.link, static_cast<char*>(buffer), static_cast<int>(piece(count)), 0));
    if (got <= 0) return IO_ERROR; // the far end has gone
    *moved = static_cast<word_t>(got);
    return OK;
}

FAKE_EXPORT status_t FAKE_API FT_Write(void* handle, void* buffer, word_t count, word_t* moved) {
    *moved = 0;
    if (should_fail("FT_Write")) return IO_ERROR;
    if (!is_open(handle)) return INVALID_HANDLE;
    if (count == 0) return OK;
#ifdef _WIN32
    int sent =
        send(the_device.link, static_cast<const char*>(buffer), static_cast<int>(piece(count)), 0);
#else
    int sent = static_cast<int>(send(the_device.link, buffer, piece(count), MSG_NOSIGNAL));
#endif
    if (sent <= 0) return IO_ERROR;
    *moved = static_cast<word_t>(sent);
    return OK;
}

#ifndef FAKE_WITHOUT_CLOSE
FAKE_EXPORT status_t FAKE_API FT_Close(void* handle) {
    bool open = is_open(handle);
    trace(open ? "FT_Close" : "FT_Close on a handle that is not open");
    if (!open) return INVALID_HANDLE;
    close_link(the_device.link);
    the_device.link = INVALID_SOCKET;
    the_device.opened = false;
    return OK;
}
#endif
