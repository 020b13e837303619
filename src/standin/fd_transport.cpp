#include "fd_transport.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

FdTransport::~FdTransport() {
    if (fd_ >= 0) ::close(fd_);
}

bool FdTransport::adopt(int fd, bool is_socket, const std::string& serial) {
    fd_ = fd;
    is_socket_ = is_socket;
    serial_ = serial;
    return fd_ >= 0;
}

// The connection made while listing is the one that is opened.
bool FdTransport::open(const std::string& serial) { return fd_ >= 0 && serial == serial_; }

bool FdTransport::read_exact(uint8_t* buffer, size_t count) {
    while (count != 0) {
        ssize_t got = ::read(fd_, buffer, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false; // error, or the peer closed the link
        buffer += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool FdTransport::write_exact(const uint8_t* buffer, size_t count) {
    while (count != 0) {
        // MSG_NOSIGNAL: a peer that has gone is a failed write, not SIGPIPE.
        ssize_t sent = is_socket_ ? ::send(fd_, buffer, count, MSG_NOSIGNAL)
                                  : ::write(fd_, buffer, count);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        buffer += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}
