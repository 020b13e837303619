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

int main() {
    keep_log_off_the_link();
    // Unbuffered, so that each log message (the "\r" read line included)
    // shows at once and none is lost when the process is killed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf(LOG_BANNER, IVADI_VERSION);
    verer_open();
    std::atexit(verer_close);
    command_loop();
}
