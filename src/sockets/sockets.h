// SPDX-License-Identifier: MIT
// What every program here that opens a TCP socket shares: starting the
// sockets library, and reading a HOST:PORT.
#pragma once

#include <cstdint>
#include <string>

namespace ivadi_sockets {

// Starts Winsock (2.2) on the first call and leaves it running; true while
// it runs. Elsewhere there is nothing to start, and it is always true.
bool start_sockets();

struct HostPort {
    std::string host; // a name or an address, a v6 one without its brackets
    uint16_t port = 0;
};

// What split_host_port found wrong, in the order it looks.
enum class HostPortFault {
    none,
    no_port,           // no colon, or no decimal number after the last
    port_out_of_range, // a decimal number above 65535 after it
    no_host,           // nothing before the last colon (or only "[]")
};

// Splits HOST:PORT at its last colon; "[v6-address]:PORT" too. The port is
// decimal digits only, 0 to 65535 (a caller that cannot use 0 refuses it).
HostPortFault split_host_port(const std::string& text, HostPort& split);

} // namespace ivadi_sockets
