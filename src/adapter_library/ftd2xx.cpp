// SPDX-License-Identifier: MIT
// The adapter library: the nine calls over the transport that
// IVADI_LINK names. A handle is the Transport that listing found.
#include "ftd2xx.h"

#include "transport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The device that FT_ListDevices found and FT_OpenEx has not yet opened.
struct Listed {
    std::unique_ptr<Transport> transport;
    std::string serial;
};
Listed listed;

Transport* as_transport(FT_HANDLE handle) {
    return static_cast<Transport*>(handle);
}

// The status of one transport operation: the transport's own code on failure.
FT_STATUS result_of(FT_HANDLE handle, bool ok) {
    if (ok) return FT_OK;
    FT_STATUS own = as_transport(handle)->failure_status();
    return own != FT_OK ? own : FT_IO_ERROR;
}

constexpr size_t SERIAL_BUFFER_SIZE = 64; // what the caller's buffer holds

} // namespace

extern "C" {

FT_STATUS FT_ListDevices(void* arg1, void* arg2, DWORD flags) {
    if (reinterpret_cast<uintptr_t>(arg1) != 0 || arg2 == nullptr ||
        flags != (FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER))
        return FT_INVALID_PARAMETER;
    if (!listed.transport) {
        std::unique_ptr<Transport> transport = make_transport(std::getenv("IVADI_LINK"));
        std::string serial;
        if (!transport || !transport->list(serial)) return FT_DEVICE_NOT_FOUND;
        listed = {std::move(transport), serial.substr(0, SERIAL_BUFFER_SIZE - 1)};
    }
    std::memset(arg2, 0, SERIAL_BUFFER_SIZE);
    std::memcpy(arg2, listed.serial.data(), listed.serial.size());
    return FT_OK;
}

FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
    if (arg == nullptr || handle == nullptr || flags != FT_OPEN_BY_SERIAL_NUMBER)
        return FT_INVALID_PARAMETER;
    if (!listed.transport) return FT_DEVICE_NOT_FOUND;
    std::string serial(static_cast<const char*>(arg),
                       strnlen(static_cast<const char*>(arg), SERIAL_BUFFER_SIZE));
    if (!listed.transport->open(serial)) return FT_DEVICE_NOT_OPENED;
    *handle = listed.transport.release();
    return FT_OK;
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    return result_of(handle, as_transport(handle)->reset());
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_timeout, DWORD write_timeout) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    return result_of(handle, as_transport(handle)->set_timeouts(read_timeout, write_timeout));
}

FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    return result_of(handle, as_transport(handle)->purge(mask));
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    return result_of(handle, as_transport(handle)->set_usb_parameters(in_size, out_size));
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    bool ok = as_transport(handle)->read_exact(static_cast<uint8_t*>(buffer), count);
    if (received != nullptr) *received = ok ? count : 0;
    return result_of(handle, ok);
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* sent) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    bool ok = as_transport(handle)->write_exact(static_cast<const uint8_t*>(buffer), count);
    if (sent != nullptr) *sent = ok ? count : 0;
    return result_of(handle, ok);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    if (handle == nullptr) return FT_INVALID_HANDLE;
    delete as_transport(handle);
    return FT_OK;
}

} // extern "C"
