// SPDX-License-Identifier: MIT
#include "standard_streams.h"
#include "standard_descriptors.h"

#include <csignal>

void keep_log_off_the_link() {
    fill_closed_standard_descriptors();
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
