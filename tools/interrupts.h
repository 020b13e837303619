// SPDX-License-Identifier: MIT
// What an interrupt (Ctrl-C, SIGTERM, SIGHUP; Ctrl-C and Ctrl-Break on a
// Windows console) removes before ivadi-client ends as the signal would end
// it: the socket file and the file that claims its path while the client
// waits for a server, and the temporary file of a download that was not
// committed.
#pragma once

#include "client_side.h"

#include <string>

namespace client_interrupts {

// Removed in this order: the claim goes last, once its socket has gone.
enum class Leftover { socket_file, partial_output, claim_file };

// From now on an interrupt removes path while it is still the file of that
// identity (never one that another program has put there since), and writes
// notice (when not empty) on standard error.
void remove_on_interrupt(Leftover what, const std::string& path,
                         const client_side::FileIdentity& identity, const std::string& notice = "");
// An interrupt leaves it alone again.
void keep(Leftover what);

// Between hold() and release() an interrupt waits, so that a file that
// appears meanwhile is armed before any interrupt can come.
void hold();
void release();

} // namespace client_interrupts
