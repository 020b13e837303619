// tcp:HOST:PORT: a TCP peer, such as an emulator offering the adapter's far end.
#include "fd_transport.h"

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

// Winsock is started once, on the first connection, and left running.
bool start_sockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

native_fd new_socket(const addrinfo* a) {
    return socket(a->ai_family, a->ai_socktype, a->ai_protocol);
}
void close_socket(native_fd fd) {
    closesocket(fd);
}
using option_value = const char*;

#else

bool start_sockets() {
    return true;
}

native_fd new_socket(const addrinfo* a) {
    return socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
}
void close_socket(native_fd fd) {
    ::close(fd);
}
using option_value = const void*;

#endif

native_fd connect_first(const addrinfo* candidates) {
    for (const addrinfo* a = candidates; a != nullptr; a = a->ai_next) {
        native_fd fd = new_socket(a);
        if (fd == NO_FD) continue;
        if (connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return fd;
        close_socket(fd);
    }
    return NO_FD;
}

class TcpTransport : public FdTransport {
  public:
    TcpTransport(std::string host, std::string port)
        : host_(std::move(host)), port_(std::move(port)) {}

    bool list(std::string& serial) override {
        if (!start_sockets()) return false;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* candidates = nullptr;
        if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &candidates) != 0) return false;
        native_fd fd = connect_first(candidates);
        freeaddrinfo(candidates);
        if (fd == NO_FD) return false;
        // One-byte commands and acknowledges must not wait for more data.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<option_value>(&on), sizeof on);
        serial = "tcp";
        return adopt(fd, true, serial);
    }

  private:
    std::string host_, port_;
};

} // namespace

std::unique_ptr<Transport> make_tcp_transport(const std::string& host, const std::string& port) {
    return std::make_unique<TcpTransport>(host, port);
}
