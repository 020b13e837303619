// SPDX-License-Identifier: MIT
// unix:PATH: a UNIX stream socket that a simulator or test listens on.
#include "adapter_library_texts.h"
#include "fd_transport.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Asked of the kernel for the link's send queue, which caps it at
// net.core.wmem_max. With the default (about 200 KiB) the queue of a large
// reply fills and drains in a few tens of microseconds: the server and the
// client then take turns sleeping and waking each other, thousands of times
// a GiB. Memory stays fixed: the queue is the kernel's, one per link.
constexpr int SEND_QUEUE_BYTES = 1 << 20;

class UnixTransport : public FdTransport {
  public:
    explicit UnixTransport(std::string path) : path_(std::move(path)) {}

    bool list(std::string& serial) override {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) {
            std::string reason = "a socket path has at most " +
                                 std::to_string(sizeof address.sun_path - 1) + " bytes";
            return fail("cannot connect", reason);
        }
        std::memcpy(address.sun_path, path_.data(), path_.size());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("cannot make a socket", errno_reason(errno));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int error = errno;
            ::close(fd);
            return fail("cannot connect", errno_reason(error));
        }
        // A smaller queue than asked only makes large replies slower.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_QUEUE_BYTES, sizeof SEND_QUEUE_BYTES);
        serial = "unix";
        return adopt(fd, true, serial);
    }

  private:
    bool fail(const char* what, const std::string& reason) {
        say_why(ADAPTER_LIBRARY_TRANSPORT_FAILED, ("unix:" + path_).c_str(), what, reason.c_str());
        return false;
    }

    std::string path_;
};

} // namespace

std::unique_ptr<Transport> make_unix_transport(const std::string& path) {
    return std::make_unique<UnixTransport>(path);
}
