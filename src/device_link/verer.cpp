// SPDX-License-Identifier: MIT
#include "verer.h"

#include "ftd2xx.h"
#include "log.h"
#include "log_texts.h"
#include "process_exit.h"

namespace {

FT_HANDLE fthandle = nullptr; // open adapter, or none; closed at most once
FT_STATUS status = FT_OK;     // result of the latest library call but FT_Close
DWORD RxSent = 0;             // counts the library reports; never examined
DWORD TxSent = 0;
char buffer[64];        // serial number of device 0
uint8_t returnbyte = 0; // receive buffer of verer_read_byte

void close_handle() {
    if (fthandle != nullptr) {
        FT_Close(fthandle);
        fthandle = nullptr;
    }
}

// A failed configuration step after the device was opened.
[[noreturn]] void fail_configure(const char* format) {
    log_print(format, static_cast<int>(status));
    close_handle();
    end_process(0);
}

constexpr DWORD USB_IN_TRANSFER_SIZE = 65536; // the adapter's, larger than CHUNK_MAX

uint32_t chunk_of(uint32_t remaining) {
    return remaining < CHUNK_MAX ? remaining : CHUNK_MAX;
}

} // namespace

// The log (log.h) is flushed before every call that may wait on the adapter
// or print on stderr, so that each line is on the console before the transfer
// it tells of starts and none is held while the server waits. Between these
// points the lines of a burst leave as one write.
int verer_open() {
    flush_log(); // finding the adapter may explain itself on stderr
    status = FT_ListDevices(nullptr, buffer, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
    if (status != FT_OK) {
        log_print(VERER_NO_DEVICE);
        end_process(0);
    }
    status = FT_OpenEx(buffer, FT_OPEN_BY_SERIAL_NUMBER, &fthandle);
    if (status != FT_OK) {
        fthandle = nullptr;
        log_print(VERER_NO_CONNECT);
        end_process(0);
    }
    status = FT_ResetDevice(fthandle);
    if (status != FT_OK) fail_configure(VERER_RESET_FAILED);
    status = FT_SetTimeouts(fthandle, 0, 0);
    if (status != FT_OK) fail_configure(VERER_TIMEOUTS_FAILED);
    status = FT_Purge(fthandle, FT_PURGE_RX);
    if (status == FT_OK) status = FT_Purge(fthandle, FT_PURGE_TX);
    if (status != FT_OK) fail_configure(VERER_PURGE_FAILED);
    status = FT_SetUSBParameters(fthandle, USB_IN_TRANSFER_SIZE, 0);
    if (status != FT_OK) fail_configure(VERER_USB_PARAMETERS_FAILED);
    return 0;
}

int verer_read(void* destination, uint32_t count) {
    auto* position = static_cast<uint8_t*>(destination);
    flush_log();
    while (count != 0) {
        uint32_t chunk = chunk_of(count);
        status = FT_Read(fthandle, position, chunk, &RxSent);
        if (status != FT_OK) {
            log_print(VERER_READ_ERROR);
            close_handle();
            end_process(-1);
        }
        count -= chunk;
        position += chunk;
    }
    return 0;
}

int verer_write(const void* source, uint32_t count) {
    // The library takes a non-const pointer but only reads through it.
    auto* position = static_cast<uint8_t*>(const_cast<void*>(source));
    flush_log();
    while (count != 0) {
        uint32_t chunk = chunk_of(count);
        status = FT_Write(fthandle, position, chunk, &TxSent);
        if (status != FT_OK) {
            log_print(VERER_WRITE_ERROR);
            close_handle();
            end_process(-1);
        }
        count -= chunk;
        position += chunk;
    }
    return 0;
}

int verer_read_byte() {
    verer_read(&returnbyte, 1);
    return returnbyte;
}

int verer_send_byte(const uint8_t* byte) {
    return verer_write(byte, 1);
}

void verer_close() {
    log_print(VERER_FAREWELL);
    close_handle();
}
