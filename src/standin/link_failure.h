// SPDX-License-Identifier: MIT
// Why a link cannot be used: the one channel through which the IVADI_LINK
// parser and every transport explain a failure, with the formats of
// protocol.h. Each call writes one line on standard error; the device link's
// own message on standard output follows it.
#pragma once

#include <string>

void say_why(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value.
std::string errno_reason(int error);
#ifdef _WIN32
// The system's text for a Windows or Winsock error code, with the code.
std::string windows_reason(unsigned long code);
#endif
