// SPDX-License-Identifier: MIT
#include "fd_transport.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

constexpr size_t MAX_CALL_COUNT = 0x7FFFFFFF; // recv and send take an int

int call_count(size_t count) {
    return static_cast<int>(count < MAX_CALL_COUNT ? count : MAX_CALL_COUNT);
}

void close_fd(native_fd fd) {
    closesocket(fd);
}

long receive(native_fd fd, uint8_t* buffer, size_t count) {
    return recv(fd, reinterpret_cast<char*>(buffer), call_count(count), 0);
}

long transmit(native_fd fd, bool, const uint8_t* buffer, size_t count) {
    return send(fd, reinterpret_cast<const char*>(buffer), call_count(count), 0);
}

bool interrupted() {
    return false;
}

#else

void close_fd(native_fd fd) {
    ::close(fd);
}

long receive(native_fd fd, uint8_t* buffer, size_t count) {
    return ::read(fd, buffer, count);
}

long transmit(native_fd fd, bool is_socket, const uint8_t* buffer, size_t count) {
    // MSG_NOSIGNAL: a peer that has gone is a failed write, not SIGPIPE.
    return is_socket ? ::send(fd, buffer, count, MSG_NOSIGNAL) : ::write(fd, buffer, count);
}

bool interrupted() {
    return errno == EINTR;
}

#endif

} // namespace

FdTransport::~FdTransport() {
    if (fd_ != NO_FD) close_fd(fd_);
}

bool FdTransport::adopt(native_fd fd, bool is_socket, const std::string& serial) {
    fd_ = fd;
    is_socket_ = is_socket;
    serial_ = serial;
    return fd_ != NO_FD;
}

// The connection made while listing is the one that is opened.
bool FdTransport::open(const std::string& serial) {
    return fd_ != NO_FD && serial == serial_;
}

bool FdTransport::read_exact(uint8_t* buffer, size_t count) {
    while (count != 0) {
        long got = receive(fd_, buffer, count);
        if (got < 0 && interrupted()) continue;
        if (got <= 0) return false; // error, or the peer closed the link
        buffer += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool FdTransport::write_exact(const uint8_t* buffer, size_t count) {
    while (count != 0) {
        long sent = transmit(fd_, is_socket_, buffer, count);
        if (sent < 0 && interrupted()) continue;
        if (sent <= 0) return false;
        buffer += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}
