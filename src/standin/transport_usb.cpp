// usb: the USB adapter itself. Not yet built: listing finds no adapter.
#include "transport.h"

namespace {

class UsbTransport : public Transport {
  public:
    bool list(std::string&) override { return false; }
    bool open(const std::string&) override { return false; }
    bool read_exact(uint8_t*, size_t) override { return false; }
    bool write_exact(const uint8_t*, size_t) override { return false; }
};

} // namespace

std::unique_ptr<Transport> make_usb_transport(const std::string&) {
    return std::make_unique<UsbTransport>();
}
