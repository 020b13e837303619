// SPDX-License-Identifier: MIT
// tty:COMn on Windows: a serial port, such as the virtual COM port that the
// adapter maker's VCP driver gives the adapter. Set up as tty:PATH on Linux:
// raw 8N1, no flow control, no translation of any byte, DTR and RTS on (as
// opening a Linux serial device leaves them), the speed left as it is.
#include "adapter_library_texts.h"
#include "log.h"
#include "transport.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

namespace {

constexpr DWORD MAX_CALL_COUNT = 0x7FFFFFFF; // largest count given to one call

DWORD call_count(size_t count) {
    return count < MAX_CALL_COUNT ? static_cast<DWORD>(count) : MAX_CALL_COUNT;
}

// "COM3" becomes "\\.\COM3": the device namespace reaches every port, and
// the only way to COM10 and above. A name already in it is kept.
std::string device_path(const std::string& port) {
    const char* device_prefix = "\\\\.\\";
    if (port.compare(0, std::strlen(device_prefix), device_prefix) == 0) return port;
    return device_prefix + port;
}

// Makes the line raw; the failed step, or nullptr.
const char* make_raw(HANDLE port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return "not a serial device";
    dcb.fBinary = TRUE; // no end-of-file character
    dcb.fParity = FALSE;
    dcb.Parity = NOPARITY;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;         // 0 bytes are data
    dcb.fAbortOnError = FALSE; // a line error must not stop later transfers
    if (!SetCommState(port, &dcb)) return "cannot make the line raw";
    // All zero: a read returns once its whole count has arrived, however long
    // that takes, and a write once all is sent.
    COMMTIMEOUTS timeouts{};
    if (!SetCommTimeouts(port, &timeouts)) return "cannot make reads wait";
    // Whatever was queued before this open is not part of the session.
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return nullptr;
}

class ComPortTransport : public Transport {
  public:
    explicit ComPortTransport(std::string port) : port_(std::move(port)) {}
    ~ComPortTransport() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }

    bool list(std::string& serial) override {
        // No sharing: no other program may use the port while it is served.
        handle_ = CreateFileA(device_path(port_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return fail("cannot open", GetLastError());
        if (const char* failed = make_raw(handle_)) {
            DWORD error = GetLastError();
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
            return fail(failed, error);
        }
        serial = serial_;
        return true;
    }

    // The port opened while listing is the one that is opened.
    bool open(const std::string& serial) override {
        return handle_ != INVALID_HANDLE_VALUE && serial == serial_;
    }

    // Listing purged the port; from the open on, nothing the peer sends is
    // dropped.
    bool purge(uint32_t) override { return true; }

    bool read_exact(uint8_t* buffer, size_t count) override {
        while (count != 0) {
            DWORD got = 0;
            if (!ReadFile(handle_, buffer, call_count(count), &got, nullptr) || got == 0)
                return false; // an error, or the port has gone
            buffer += got;
            count -= got;
        }
        return true;
    }

    bool write_exact(const uint8_t* buffer, size_t count) override {
        while (count != 0) {
            DWORD sent = 0;
            if (!WriteFile(handle_, buffer, call_count(count), &sent, nullptr) || sent == 0)
                return false;
            buffer += sent;
            count -= sent;
        }
        return true;
    }

  private:
    bool fail(const char* what, DWORD error) {
        say_why(ADAPTER_LIBRARY_TRANSPORT_FAILED, ("tty:" + port_).c_str(), what,
                windows_reason(error).c_str());
        return false;
    }

    std::string port_;
    const std::string serial_ = "tty";
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace

std::unique_ptr<Transport> make_tty_transport(const std::string& port) {
    return std::make_unique<ComPortTransport>(port);
}
