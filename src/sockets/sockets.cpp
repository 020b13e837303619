// SPDX-License-Identifier: MIT
#include "sockets.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#endif

namespace ivadi_sockets {

// Starts the platform's socket library once per process and splits a HOST:PORT text. The splitter
// hands what follows the last colon to the port parser, and the caller's result is written only
// after both parts pass.
bool start_sockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

namespace {

bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false; // before it can wrap
    }
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

HostPortFault split_host_port(const std::string& text, HostPort& split) {
    // The last colon is the separator, so "[::1]:80" gives port 80 and leaves "[::1]", whose
    // brackets come off below.
    size_t colon = text.rfind(':');
    HostPort found;
    if (colon == std::string::npos || !parse_port(text.substr(colon + 1), found.port))
        return HostPortFault::no_port;
    found.host = text.substr(0, colon);
    if (found.host.size() >= 2 && found.host.front() == '[' && found.host.back() == ']')
        found.host = found.host.substr(1, found.host.size() - 2);
    if (found.host.empty()) return HostPortFault::no_host;
    // On a fault the caller's split keeps its earlier contents.
    split = found;
    return HostPortFault::none;
}

} // namespace ivadi_sockets
