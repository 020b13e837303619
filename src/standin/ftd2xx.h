// The nine adapter-library calls that the device link makes, declared by this
// project. The stand-in carries them out over the transport that IVADI_LINK
// names (see link_setting.cpp); tests link a fake of them instead.
#pragma once

#include <cstdint>

using FT_STATUS = uint32_t;
using FT_HANDLE = void*;
using DWORD = uint32_t;

// Status values the stand-in returns; 0 is success.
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

extern "C" {
FT_STATUS FT_ListDevices(void* arg1, void* arg2, DWORD flags);
FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_timeout, DWORD write_timeout);
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received);
FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* sent);
FT_STATUS FT_Close(FT_HANDLE handle);
}
