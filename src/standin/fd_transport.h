// A transport over one file descriptor (socket or serial device): the
// exact-count read and write loops, written once for all of them.
#pragma once

#include "transport.h"

class FdTransport : public Transport {
  public:
    ~FdTransport() override;
    bool open(const std::string& serial) override;
    bool read_exact(uint8_t* buffer, size_t count) override;
    bool write_exact(const uint8_t* buffer, size_t count) override;

  protected:
    // Called by list() of each transport once it has its descriptor.
    bool adopt(int fd, bool is_socket, const std::string& serial);

  private:
    int fd_ = -1;
    bool is_socket_ = false;
    std::string serial_;
};
