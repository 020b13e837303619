// SPDX-License-Identifier: MIT
// The calls of the adapter maker's driver library as the d2xx transport finds
// them at run time, with the library's types declared by this project: a
// 32-bit status (0 is success), 32-bit counts and flags, byte-sized chip
// settings, an opaque handle. On 32-bit Windows the library's calls are
// __stdcall. The nine that the device link's calls map onto are needed; the
// chip's latency timer and event character are set where the library has
// them.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#define D2XX_API __stdcall
#else
#define D2XX_API
#endif

using d2xx_status = uint32_t;
using d2xx_word = uint32_t;
using d2xx_handle = void*;
using d2xx_byte = unsigned char;

using list_devices_fn = d2xx_status(D2XX_API*)(void* index, void* buffer, d2xx_word flags);
using open_ex_fn = d2xx_status(D2XX_API*)(void* serial, d2xx_word flags, d2xx_handle* handle);
using handle_fn = d2xx_status(D2XX_API*)(d2xx_handle handle);
using two_words_fn = d2xx_status(D2XX_API*)(d2xx_handle handle, d2xx_word first, d2xx_word second);
using one_word_fn = d2xx_status(D2XX_API*)(d2xx_handle handle, d2xx_word mask);
using transfer_fn = d2xx_status(D2XX_API*)(d2xx_handle handle, void* buffer, d2xx_word count,
                                           d2xx_word* moved);
using one_byte_fn = d2xx_status(D2XX_API*)(d2xx_handle handle, d2xx_byte value);
using four_bytes_fn = d2xx_status(D2XX_API*)(d2xx_handle handle, d2xx_byte first, d2xx_byte second,
                                             d2xx_byte third, d2xx_byte fourth);

// One entry per call, each looked up by the call's undecorated name.
struct d2xx_calls {
    list_devices_fn list_devices;    // FT_ListDevices
    open_ex_fn open_ex;              // FT_OpenEx
    handle_fn reset_device;          // FT_ResetDevice
    two_words_fn set_timeouts;       // FT_SetTimeouts: read, write (ms)
    one_word_fn purge;               // FT_Purge
    two_words_fn set_usb_parameters; // FT_SetUSBParameters: IN, OUT size
    transfer_fn read;                // FT_Read
    transfer_fn write;               // FT_Write
    handle_fn close;                 // FT_Close
    // nullptr where the library lacks them:
    one_byte_fn set_latency_timer; // FT_SetLatencyTimer: ms
    four_bytes_fn set_chars;       // FT_SetChars: event char, its enable, error char, its enable
};

// FT_ListDevices flags: device by index, give its serial number.
constexpr d2xx_word D2XX_LIST_SERIAL_BY_INDEX = 0x40000001;
// FT_OpenEx flag: open by serial number.
constexpr d2xx_word D2XX_OPEN_BY_SERIAL = 1;
// What the serial number buffer holds, its 0 byte included.
constexpr size_t D2XX_SERIAL_SIZE = 64;
