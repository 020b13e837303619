// SPDX-License-Identifier: MIT
// tcp:HOST:PORT: a TCP peer, such as an emulator offering the adapter's far end.
#include "fd_transport.h"
#include "log.h"
#include "sockets.h"
#include "standin_texts.h"

#include <cerrno>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

native_fd new_socket(const addrinfo* a) {
    return socket(a->ai_family, a->ai_socktype, a->ai_protocol);
}
void close_socket(native_fd fd) {
    closesocket(fd);
}
using option_value = const char*;

std::string socket_reason() {
    return windows_reason(static_cast<unsigned long>(WSAGetLastError()));
}
std::string resolve_reason(int code) {
    return windows_reason(static_cast<unsigned long>(code));
}

#else

native_fd new_socket(const addrinfo* a) {
    return socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
}
void close_socket(native_fd fd) {
    ::close(fd);
}
using option_value = const void*;

std::string socket_reason() {
    return errno_reason(errno);
}
std::string resolve_reason(int code) {
    return code == EAI_SYSTEM ? errno_reason(errno) : gai_strerror(code);
}

#endif

// The first candidate that accepts; the reason of the last refusal if none.
native_fd connect_first(const addrinfo* candidates, std::string& reason) {
    for (const addrinfo* a = candidates; a != nullptr; a = a->ai_next) {
        native_fd fd = new_socket(a);
        if (fd == NO_FD) {
            reason = socket_reason();
            continue;
        }
        if (connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return fd;
        reason = socket_reason();
        close_socket(fd);
    }
    return NO_FD;
}

class TcpTransport : public FdTransport {
  public:
    TcpTransport(std::string setting, std::string host, std::string port)
        : setting_(std::move(setting)), host_(std::move(host)), port_(std::move(port)) {}

    bool list(std::string& serial) override {
        // Winsock is started on the first connection and left running.
        if (!ivadi_sockets::start_sockets()) return fail("cannot start sockets", socket_reason());
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* candidates = nullptr;
        int resolved = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &candidates);
        if (resolved != 0)
            return fail(("cannot resolve " + host_).c_str(), resolve_reason(resolved));
        std::string reason = "no address to connect to";
        native_fd fd = connect_first(candidates, reason);
        freeaddrinfo(candidates);
        if (fd == NO_FD) return fail("cannot connect", reason);
        // One-byte commands and acknowledges must not wait for more data.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<option_value>(&on), sizeof on);
        serial = "tcp";
        return adopt(fd, true, serial);
    }

  private:
    bool fail(const char* what, const std::string& reason) {
        say_why(STANDIN_TRANSPORT_FAILED, setting_.c_str(), what, reason.c_str());
        return false;
    }

    std::string setting_, host_, port_;
};

// tcp:HOST:PORT with a port of digits that no connection can go to (0, or
// above 65535): of the form, but said as out of range when listed.
class PortOutOfRange : public Transport {
  public:
    PortOutOfRange(std::string setting, std::string port)
        : setting_(std::move(setting)), port_(std::move(port)) {}
    bool list(std::string&) override {
        say_why(STANDIN_PORT_OUT_OF_RANGE, setting_.c_str(), port_.c_str());
        return false;
    }
    bool open(const std::string&) override { return false; }
    bool read_exact(uint8_t*, size_t) override { return false; }
    bool write_exact(const uint8_t*, size_t) override { return false; }

  private:
    std::string setting_, port_;
};

} // namespace

// HOST:PORT with a port of 1 to 65535: a connection needs a port to go to.
std::unique_ptr<Transport> make_tcp_transport(const std::string& host_port) {
    ivadi_sockets::HostPort split;
    ivadi_sockets::HostPortFault fault = ivadi_sockets::split_host_port(host_port, split);
    if (fault == ivadi_sockets::HostPortFault::port_out_of_range ||
        (fault == ivadi_sockets::HostPortFault::none && split.port == 0))
        return std::make_unique<PortOutOfRange>("tcp:" + host_port,
                                                host_port.substr(host_port.rfind(':') + 1));
    if (fault != ivadi_sockets::HostPortFault::none) return nullptr;
    return std::make_unique<TcpTransport>("tcp:" + host_port, split.host,
                                          std::to_string(split.port));
}
