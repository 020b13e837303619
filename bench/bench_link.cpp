// SPDX-License-Identifier: MIT
#include "bench_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Opens the bench's listening socket, accepts peers and moves bytes over their connections.
// accept_peer sets the send and receive time-outs that the transfer functions rely on: a call that
// runs out of time fails with EAGAIN, which they treat like any other failure. Only calls
// interrupted by a signal are retried.
constexpr int TRANSFER_TIMEOUT_S = 60; // far above any single reply here

void set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = TRANSFER_TIMEOUT_S;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

int listen_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps one byte for the terminating 0: sun_path has 108 bytes on Linux, so 107 characters is
    // the longest path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "bench: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // bind fails with EADDRINUSE when the name exists, even if nobody listens on it.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        std::fprintf(stderr, "bench: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int accept_peer(int listen_fd, int timeout_ms) {
    pollfd p{listen_fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0) return -1;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "bench: accept failed: %s\n", std::strerror(errno));
        return -1;
    }
    set_timeouts(fd);
    return fd;
}

bool send_all(int fd, const void* data, size_t count) {
    const auto* p = static_cast<const char*>(data);
    while (count != 0) {
        // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of raising SIGPIPE.
        ssize_t sent = send(fd, p, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

bool recv_all(int fd, void* data, size_t count) {
    auto* p = static_cast<char*>(data);
    while (count != 0) {
        ssize_t got = read(fd, p, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// Unlike recv_all it may return early, which lets run_listing see whether the acknowledge came
// without its record.
long recv_some(int fd, void* data, size_t count) {
    for (;;) {
        ssize_t got = read(fd, data, count);
        if (got < 0 && errno == EINTR) continue;
        return got > 0 ? static_cast<long>(got) : -1;
    }
}
