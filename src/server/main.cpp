// SPDX-License-Identifier: MIT
// ivadi-serve: serves the host's directories and files to the client at the
// far end of the USB link. Takes no arguments (given any, it says once that
// they are ignored); runs until a failure ends it or it is stopped from
// outside.
#include "command_loop.h"
#include "log.h"
#include "log_texts.h"
#include "standard_streams.h"
#include "verer.h"

#include <cstdlib>

#ifndef IVADI_VERSION
#define IVADI_VERSION "0.0.0"
#endif

// The exit handler once the adapter is open: the farewell line, then the
// log written out, whatever other exit handlers run after this one.
static void close_link_and_log() {
    verer_close();
    flush_log();
}

int main(int argc, char**) {
    keep_log_off_the_link();
    // The log leaves in bursts, one write before each wait on the link (the
    // device link flushes it), and a terminating signal still writes its
    // complete lines (log.h).
    start_log();
    log_print(LOG_BANNER, IVADI_VERSION);
    // A user may take a folder named here for a limit on what is served.
    if (argc > 1) say_why(ERR_ARGUMENTS_IGNORED);
    verer_open();
    std::atexit(close_link_and_log);
    command_loop();
}
