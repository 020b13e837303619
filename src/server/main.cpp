// SPDX-License-Identifier: MIT
// ivadi-serve: serves the host's directories and files to the client at the
// far end of the USB link. Takes no arguments; runs until a failure ends it
// or it is stopped from outside.
#include "command_loop.h"
#include "protocol.h"
#include "standard_streams.h"
#include "verer.h"

#include <cstdio>
#include <cstdlib>

#ifndef IVADI_VERSION
#define IVADI_VERSION "0.0.0"
#endif

constexpr size_t LOG_BUFFER_SIZE = 65536;

int main() {
    keep_log_off_the_link();
    // Fully buffered: the device link flushes the log before each transfer
    // and each wait, so a burst of lines (a whole listing) is one write, and
    // every line (the "\r" read line included) shows before the server waits.
    std::setvbuf(stdout, nullptr, _IOFBF, LOG_BUFFER_SIZE);
    std::printf(LOG_BANNER, IVADI_VERSION);
    verer_open();
    std::atexit(verer_close);
    command_loop();
}
