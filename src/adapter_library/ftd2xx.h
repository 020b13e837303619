// SPDX-License-Identifier: MIT
// The nine adapter-library calls that the device link makes, declared by this
// project. This project's adapter library (ftd2xx.cpp) carries them out over
// the transport that IVADI_LINK names (see transport_choice.cpp); tests link a
// fake of them instead.
#pragma once

#include <cstdint>

using FT_STATUS = uint32_t;
using FT_HANDLE = void*;
using DWORD = uint32_t;

// Status values the adapter library returns; 0 is success.
constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;

// FT_ListDevices flags: list by index, return the serial number.
constexpr DWORD FT_LIST_BY_INDEX = 0x40000000;
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
// FT_Purge masks.
constexpr DWORD FT_PURGE_RX = 1;
constexpr DWORD FT_PURGE_TX = 2;

// Each call's results in the adapter library:
extern "C" {
// Device 0's serial number into arg2 (64 bytes, 0-padded). FT_OK;
// FT_INVALID_PARAMETER unless arg1 is 0, arg2 is given and flags list by
// index; FT_DEVICE_NOT_FOUND when the link cannot be used (the transport
// says why on stderr where there is more to say than that).
FT_STATUS FT_ListDevices(void* arg1, void* arg2, DWORD flags);
// Opens the listed device by the serial number at arg. FT_OK with *handle
// set; FT_INVALID_PARAMETER; FT_DEVICE_NOT_FOUND before a listing;
// FT_DEVICE_NOT_OPENED when the device does not open.
FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle);
// The settings and transfers give FT_OK, FT_INVALID_HANDLE for a null
// handle, or the transport's failure status (FT_IO_ERROR, or the maker's
// library's own). A transfer gives FT_OK only once all count bytes have
// moved, and sets *received or *sent to count (0 on failure).
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_timeout, DWORD write_timeout);
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received);
FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* sent);
// Closes and frees the handle: FT_OK, or FT_INVALID_HANDLE for null.
FT_STATUS FT_Close(FT_HANDLE handle);
}
