// SPDX-License-Identifier: MIT
#include "usb_system.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

// Gives steady time, and tries a device node by opening it briefly.
TuningTime usb_clock() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

int usb_node_error(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    // Taken before another call can change errno.
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}
