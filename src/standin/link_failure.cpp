// SPDX-License-Identifier: MIT
#include "link_failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

void say_why(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

std::string errno_reason(int error) {
    return std::strerror(error);
}

#ifdef _WIN32
std::string windows_reason(unsigned long code) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    // The system's text ends in a line end (and often a full stop).
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = '\0';
    std::string reason = length > 0 ? std::string(text, length) + " " : std::string();
    return reason + "(error " + std::to_string(code) + ")";
}
#endif
