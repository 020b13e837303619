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

HostPortFault parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return HostPortFault::no_port;
    unsigned long value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return HostPortFault::port_out_of_range; // before it can wrap
    }
    port = static_cast<uint16_t>(value);
    return HostPortFault::none;
}

} // namespace

HostPortFault split_host_port(const std::string& text, HostPort& split) {
    size_t colon = text.rfind(':');
    HostPort found;
    if (colon == std::string::npos) return HostPortFault::no_port;
    HostPortFault port_fault = parse_port(text.substr(colon + 1), found.port);
    if (port_fault != HostPortFault::none) return port_fault;
    found.host = text.substr(0, colon);
    if (found.host.size() >= 2 && found.host.front() == '[' && found.host.back() == ']')
        found.host = found.host.substr(1, found.host.size() - 2);
    if (found.host.empty()) return HostPortFault::no_host;
    split = found;
    return HostPortFault::none;
}

} // namespace ivadi_sockets
