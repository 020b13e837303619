// SPDX-License-Identifier: MIT
// A transport over one file descriptor (socket or serial device): the
// exact-count read and write loops, written once for all of them. On Windows
// the descriptor is a Winsock socket.
#pragma once

#include "transport.h"

#ifdef _WIN32
using native_fd = uintptr_t;               // a SOCKET
constexpr native_fd NO_FD = ~native_fd{0}; // INVALID_SOCKET
#else
using native_fd = int;
constexpr native_fd NO_FD = -1;
#endif

class FdTransport : public Transport {
  public:
    ~FdTransport() override;
    bool open(const std::string& serial) override;
    bool read_exact(uint8_t* buffer, size_t count) override;
    bool write_exact(const uint8_t* buffer, size_t count) override;

  protected:
    // Called by list() of each transport once it has its descriptor.
    bool adopt(native_fd fd, bool is_socket, const std::string& serial);

  private:
    native_fd fd_ = NO_FD;
    bool is_socket_ = false;
    std::string serial_;
};
