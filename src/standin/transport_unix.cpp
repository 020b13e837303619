// unix:PATH: a UNIX stream socket that a simulator or test listens on.
#include "fd_transport.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class UnixTransport : public FdTransport {
  public:
    explicit UnixTransport(std::string path) : path_(std::move(path)) {}

    bool list(std::string& serial) override {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.empty() || path_.size() >= sizeof address.sun_path) {
            std::fprintf(stderr, "IVADI_LINK: socket path must be 1 to %zu bytes\n",
                         sizeof address.sun_path - 1);
            return false;
        }
        std::memcpy(address.sun_path, path_.data(), path_.size());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        serial = "unix";
        return adopt(fd, true, serial);
    }

  private:
    std::string path_;
};

} // namespace

std::unique_ptr<Transport> make_unix_transport(const std::string& path) {
    return std::make_unique<UnixTransport>(path);
}
