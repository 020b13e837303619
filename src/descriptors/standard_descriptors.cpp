// SPDX-License-Identifier: MIT
#include "standard_descriptors.h"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What fills a closed descriptor: /dev/null, or where there is none to open,
// the root directory read-only, which every process can open and to which a
// write fails.
int open_filler() {
    int fd = open("/dev/null", O_RDWR);
    return fd >= 0 ? fd : open("/", O_RDONLY);
}

} // namespace
#endif

void fill_closed_standard_descriptors() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, the ones below being open.
        int filler = open_filler();
        if (filler >= 0 && filler != fd) {
            dup2(filler, fd);
            close(filler);
        }
    }
#endif
}
