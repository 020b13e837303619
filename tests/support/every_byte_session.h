// SPDX-License-Identifier: MIT
// A session over a serial link (a pty, natively or mapped as a COM port under
// wine) in which every byte value crosses both ways: client to server in
// command bytes, in the byte after a stray unlock and in request offsets;
// server to client in file data and in the listed path, as far as the name
// holds them. Any translation (CR/LF mapping, a control character taken as a
// signal or flow control, echo, a dropped 0 byte) shows as a wrong byte or
// log line.
#pragma once

#include "server_harness.h"
#include "temp_tree.h"

#include <string>

namespace e2e {

// Writes tree/t/name, plays the session on the started server (through the
// listing, serving and ranges of that file) and gives the log it must have
// printed after the banner so far, the startup probes' lines included.
std::string play_every_byte_session(ServerHarness& server, TempTree& tree, const std::string& name);

} // namespace e2e
