// SPDX-License-Identifier: MIT
// The fake's far end as a TCP peer: listing connects to IVADI_FAKE_D2XX_LINK
// (tcp:HOST:PORT), so that no peer means no device; the settings succeed; a
// transfer moves at most FAKE_PIECE bytes, so that the loader's loops are
// exercised, and a read time-out is honoured.
#include "fake_far_end.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
using fake_socket = SOCKET;
#else
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using fake_socket = int;
constexpr fake_socket INVALID_SOCKET = -1;
#endif

namespace {

constexpr const char* SERIAL = "FAKE0001";
constexpr uint32_t FAKE_PIECE = 1000;

fake_socket peer = INVALID_SOCKET; // connected by listing

void close_socket(fake_socket s) {
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
}

fake_socket connect_far_end() {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_SOCKET;
#endif
    const char* setting = std::getenv("IVADI_FAKE_D2XX_LINK");
    if (setting == nullptr || std::strncmp(setting, "tcp:", 4) != 0) return INVALID_SOCKET;
    std::string address = setting + 4;
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return INVALID_SOCKET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.substr(0, colon).c_str(), address.c_str() + colon + 1, &hints,
                    &found) != 0)
        return INVALID_SOCKET;
    fake_socket s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s != INVALID_SOCKET &&
        connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        close_socket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    return s;
}

int piece(uint32_t count) {
    return static_cast<int>(count < FAKE_PIECE ? count : FAKE_PIECE);
}

// False when nothing arrives within timeout_ms (0: waits without limit).
bool readable_within(uint32_t timeout_ms) {
    if (timeout_ms == 0) return true;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(peer, &readable);
    timeval limit{};
    limit.tv_sec = static_cast<long>(timeout_ms / 1000);
    limit.tv_usec = static_cast<long>(timeout_ms % 1000) * 1000;
    return select(static_cast<int>(peer) + 1, &readable, nullptr, nullptr, &limit) > 0;
}

} // namespace

namespace far_end {

bool find(std::string& serial) {
    if (peer == INVALID_SOCKET) peer = connect_far_end();
    if (peer == INVALID_SOCKET) return false;
    serial = SERIAL;
    return true;
}

bool open() {
    return peer != INVALID_SOCKET;
}

bool reset() {
    return true;
}
bool purge(uint32_t) {
    return true;
}
bool set_usb_parameters(uint32_t, uint32_t) {
    return true;
}
bool set_latency_timer(unsigned char) {
    return true;
}
bool set_chars(unsigned char, unsigned char, unsigned char, unsigned char) {
    return true;
}

long read(uint8_t* buffer, uint32_t count, uint32_t timeout_ms) {
    if (!readable_within(timeout_ms)) return 0;
    long got = recv(peer, reinterpret_cast<char*>(buffer), piece(count), 0);
    return got > 0 ? got : -1; // 0: the far end has gone
}

long write(const uint8_t* buffer, uint32_t count) {
#ifdef _WIN32
    long sent = send(peer, reinterpret_cast<const char*>(buffer), piece(count), 0);
#else
    long sent = send(peer, buffer, static_cast<size_t>(piece(count)), MSG_NOSIGNAL);
#endif
    return sent > 0 ? sent : -1;
}

void close() {
    close_socket(peer);
    peer = INVALID_SOCKET;
}

} // namespace far_end
