// tcp:HOST:PORT: a TCP peer, such as an emulator offering the adapter's far end.
#include "fd_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int connect_first(const addrinfo* candidates) {
    for (const addrinfo* a = candidates; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

class TcpTransport : public FdTransport {
  public:
    TcpTransport(std::string host, std::string port)
        : host_(std::move(host)), port_(std::move(port)) {}

    bool list(std::string& serial) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* candidates = nullptr;
        if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &candidates) != 0) return false;
        int fd = connect_first(candidates);
        freeaddrinfo(candidates);
        if (fd < 0) return false;
        // One-byte commands and acknowledges must not wait for more data.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
