// SPDX-License-Identifier: MIT
#include "process_exit.h"

#include <cstdlib>

void end_process(int exit_status) {
    std::exit(exit_status);
}
