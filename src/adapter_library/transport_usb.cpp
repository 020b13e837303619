// SPDX-License-Identifier: MIT
// usb: the adapter itself, an FTDI chip driven through libftdi1 over libusb.
// Only libftdi calls (and libusb's for a device's bus and address, and
// for the one request that tells a chip gone from one that refuses) are
// made here, so a test can link a fake of them; the clock and the one look
// at the system itself, whether a device's node opens, are usb_system.h's,
// which the test's fake replaces too.
#include "adapter_library_texts.h"
#include "chip_tuning.h"
#include "ftd2xx.h"
#include "log.h"
#include "transport.h"
#include "usb_system.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ftdi.h>
#include <libusb.h>
#include <vector>

namespace {

// libftdi cuts each write into transfers of its write chunk size (4096 unless
// set) and waits for each before the next: on a full-speed bus every transfer
// then loses about a frame. As large as the largest write the device link
// makes, each library write leaves as one transfer.
constexpr unsigned WRITE_CHUNK = 65536;

// A serial number as the device link holds it: its buffer's 64 bytes, a
// 0 byte last. The chip's own may be longer (up to 126 characters, a string
// descriptor's most), and is read whole.
constexpr size_t LISTED_SERIAL_LENGTH = 63;
constexpr int SERIAL_SIZE = 128;
constexpr int DESCRIPTION_SIZE = 128;

// A serial number as the messages show it.
const char* shown(const std::string& serial) {
    return serial.empty() ? USB_UNREADABLE : serial.c_str();
}

std::string as_listed(const std::string& serial) {
    return serial.substr(0, LISTED_SERIAL_LENGTH);
}

// How well a chip's serial number matches the one usb:SERIAL names: 2 as it
// stands (or nothing named), 1 as udev shows and matches it, without
// blanks, tabs or line ends at its end, 0 not at all. A unit that the udev
// rules name after a chip's serial number thus finds its chip, and a chip
// whose serial number is exactly the one named is taken before another.
int match_of(const std::string& filter, const std::string& serial) {
    if (filter.empty() || serial == filter) return 2;
    size_t end = serial.find_last_not_of(" \t\n\r");
    return end != std::string::npos && serial.substr(0, end + 1) == filter ? 1 : 0;
}

std::string serial_list(const std::vector<std::string>& serials) {
    std::string all;
    for (const std::string& serial : serials)
        all += (all.empty() ? "" : ", ") + std::string(shown(serial));
    return all;
}

int clamp_to_int(size_t count) {
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

class UsbTransport : public Transport, TunableChip {
  public:
    explicit UsbTransport(std::string serial_filter)
        : filter_(std::move(serial_filter)), tuning_(*this) {}
    ~UsbTransport() override;
    bool list(std::string& serial) override;
    bool open(const std::string& serial) override;
    bool reset() override { return ftdi_usb_reset(ftdi_) == 0; }
    bool set_timeouts(uint32_t read_ms, uint32_t write_ms) override;
    bool purge(uint32_t mask) override;
    bool set_usb_parameters(uint32_t in_size, uint32_t out_size) override;
    bool read_exact(uint8_t* buffer, size_t count) override;
    bool write_exact(const uint8_t* buffer, size_t count) override;

  private:
    bool set_chip(ChipSetting setting, uint8_t value) override;
    void say_refused(ChipSetting setting) override;
    std::string serial_of(libusb_device* device);
    libusb_device* find(const std::string& serial);
    void say_taken(int found, const std::string& serial, const std::string& all);
    bool say_node_fails(libusb_device* device, const char* what);
    bool chip_gone();

    std::string filter_; // usb:SERIAL lists only that device
    ftdi_context* ftdi_ = nullptr;
    ftdi_device_list* devices_ = nullptr;
    libusb_device* listed_ = nullptr;
    std::string listed_serial_;
    bool opened_ = false;
    ChipTuning tuning_;
};

UsbTransport::~UsbTransport() {
    if (opened_) ftdi_usb_close(ftdi_);
    if (devices_ != nullptr) ftdi_list_free(&devices_);
    if (ftdi_ != nullptr) ftdi_free(ftdi_);
}

// A serial number that cannot be read (no permission to open the device to
// ask it) is empty: the device is still listed and opened as itself.
std::string UsbTransport::serial_of(libusb_device* device) {
    char serial[SERIAL_SIZE] = {};
    if (ftdi_usb_get_strings(ftdi_, device, nullptr, 0, nullptr, 0, serial, SERIAL_SIZE) < 0)
        return "";
    return serial;
}

bool UsbTransport::list(std::string& serial) {
    if (ftdi_ == nullptr) ftdi_ = ftdi_new(); // null when libusb cannot start
    if (ftdi_ == nullptr) {
        say_why(USB_FAILED, "libusb could not be started");
        return false;
    }
    if (devices_ != nullptr) ftdi_list_free(&devices_);
    // Vendor and product 0: every FTDI chip that libftdi knows. No device at
    // all needs no reason: the device link's own message says it.
    int found = ftdi_usb_find_all(ftdi_, &devices_, 0, 0);
    if (found < 0) say_why(USB_FAILED, ftdi_get_error_string(ftdi_));
    if (found <= 0) return false;
    // Every serial number, for the lines that name the others; the first
    // device, or the one named, is taken.
    std::vector<std::string> serials;
    listed_ = nullptr;
    libusb_device* unreadable = nullptr; // the first whose serial number was not read
    int best = 0;                        // how well listed_ matches
    for (ftdi_device_list* node = devices_; node != nullptr; node = node->next) {
        serials.push_back(serial_of(node->dev));
        if (serials.back().empty() && unreadable == nullptr) unreadable = node->dev;
        int match = match_of(filter_, serials.back());
        if (match > best) {
            best = match;
            listed_ = node->dev;
            listed_serial_ = serials.back();
        }
    }
    if (listed_ == nullptr) {
        // A serial number unread for want of access may be the one named:
        // the access is what to mend.
        if (unreadable == nullptr || !say_node_fails(unreadable, USB_FOR_SERIAL))
            say_why(USB_NO_SUCH_SERIAL, filter_.c_str(), serial_list(serials).c_str());
        return false;
    }
    if (filter_.empty() && found > 1) say_taken(found, listed_serial_, serial_list(serials));
    serial = listed_serial_;
    return true;
}

// Several devices and none named: the one taken may be another FTDI gadget
// of the user's, whose kernel driver opening it detaches.
void UsbTransport::say_taken(int found, const std::string& serial, const std::string& all) {
    char description[DESCRIPTION_SIZE] = {};
    if (ftdi_usb_get_strings(ftdi_, listed_, nullptr, 0, description, DESCRIPTION_SIZE, nullptr,
                             0) < 0 ||
        description[0] == '\0')
        std::snprintf(description, sizeof description, "%s", USB_UNREADABLE);
    say_why(USB_TAKEN, found, shown(serial), libusb_get_bus_number(listed_),
            libusb_get_device_address(listed_), description, all.c_str());
}

// When the device's node does not open, says so, with its path, the reason
// and, for want of permission, the fix.
bool UsbTransport::say_node_fails(libusb_device* device, const char* what) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    int error = usb_node_error(path);
    if (error == 0) return false;
    bool permission = error == EACCES || error == EPERM;
    say_why(permission ? USB_NO_ACCESS : USB_NODE_FAILED, path, what, errno_reason(error).c_str());
    return true;
}

libusb_device* UsbTransport::find(const std::string& serial) {
    if (serial.empty() || serial == as_listed(listed_serial_)) return listed_;
    for (ftdi_device_list* node = devices_; node != nullptr; node = node->next)
        if (as_listed(serial_of(node->dev)) == serial) return node->dev;
    return nullptr;
}

bool UsbTransport::open(const std::string& serial) {
    if (ftdi_ == nullptr || opened_) return false;
    libusb_device* device = find(serial);
    if (device == nullptr) return false;
    // Claims the interface, detaching the kernel's serial driver when it can.
    if (ftdi_usb_open_dev(ftdi_, device) < 0) {
        if (!say_node_fails(device, "")) say_why(USB_FAILED, ftdi_get_error_string(ftdi_));
        return false;
    }
    opened_ = true;
    return true;
}

// libusb takes 0 as no time limit. A finite limit would also lose data: a
// transfer that times out is cancelled along with the bytes it already holds.
bool UsbTransport::set_timeouts(uint32_t read_ms, uint32_t write_ms) {
    ftdi_->usb_read_timeout = clamp_to_int(read_ms);
    ftdi_->usb_write_timeout = clamp_to_int(write_ms);
    return true;
}

// libftdi 1.5's flush calls are named for the host's side: tciflush drops
// what the chip holds for the host (receive), tcoflush what it has yet to
// send out (transmit). The older purge calls have these swapped.
bool UsbTransport::purge(uint32_t mask) {
    if ((mask & FT_PURGE_RX) != 0 && ftdi_tciflush(ftdi_) < 0) return false;
    if ((mask & FT_PURGE_TX) != 0 && ftdi_tcoflush(ftdi_) < 0) return false;
    return true;
}

// The IN size becomes libftdi's read chunk; the OUT size is left to the
// transport, which makes each write one transfer.
bool UsbTransport::set_usb_parameters(uint32_t in_size, uint32_t) {
    if (in_size != 0 && ftdi_read_data_set_chunksize(ftdi_, in_size) < 0) return false;
    return ftdi_write_data_set_chunksize(ftdi_, WRITE_CHUNK) >= 0;
}

bool UsbTransport::set_chip(ChipSetting setting, uint8_t value) {
    if (setting == ChipSetting::LATENCY_TIMER) return ftdi_set_latency_timer(ftdi_, value) >= 0;
    return ftdi_set_event_char(ftdi_, value, 1) >= 0;
}

// A chip unplugged fails its settings too, but the link does not work
// without it: the failed transfer that follows says so, and nothing is said
// here.
void UsbTransport::say_refused(ChipSetting setting) {
    if (chip_gone()) return;
    const char* call =
        setting == ChipSetting::LATENCY_TIMER ? "ftdi_set_latency_timer" : "ftdi_set_event_char";
    say_why(USB_SETTING_REFUSED, call, ftdi_get_error_string(ftdi_));
}

// libftdi's calls keep libusb's reason for a failure to themselves: a
// standard request that every USB device answers, its status, tells whether
// the device is still there.
bool UsbTransport::chip_gone() {
    unsigned char status[2];
    constexpr uint8_t REQUEST_TYPE =
        LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE;
    constexpr unsigned TIMEOUT_MS = 1000;
    return libusb_control_transfer(ftdi_->usb_dev, REQUEST_TYPE, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                   status, sizeof status, TIMEOUT_MS) == LIBUSB_ERROR_NO_DEVICE;
}

// ftdi_read_data gives what has arrived, possibly nothing. It returns 0 only
// after a USB transfer that brought no data: the chip answers an idle read
// with a status-only packet when its latency timer runs out, so each turn of
// this loop waits inside libusb for that long and the CPU stays idle.
bool UsbTransport::read_exact(uint8_t* buffer, size_t count) {
    const uint8_t* start = buffer;
    size_t total = count;
    tuning_.read_starts(count, usb_clock());
    while (count != 0) {
        int got = ftdi_read_data(ftdi_, buffer, clamp_to_int(count));
        if (got < 0) return false;
        tuning_.bytes_came(static_cast<size_t>(got), usb_clock());
        buffer += got;
        count -= static_cast<size_t>(got);
    }
    tuning_.read_ends(start, total);
    return true;
}

// A write that moves nothing would only repeat, so it counts as failed.
bool UsbTransport::write_exact(const uint8_t* buffer, size_t count) {
    while (count != 0) {
        int sent = ftdi_write_data(ftdi_, buffer, clamp_to_int(count));
        if (sent <= 0) return false;
        buffer += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

} // namespace

std::unique_ptr<Transport> make_usb_transport(const std::string& serial_filter) {
    return std::make_unique<UsbTransport>(serial_filter);
}
