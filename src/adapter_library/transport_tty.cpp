// SPDX-License-Identifier: MIT
// tty:PATH: a serial device (the kernel's FTDI driver gives /dev/ttyUSB0),
// raw 8N1 with no flow control and no translation of any byte.
#include "adapter_library_texts.h"
#include "fd_transport.h"
#include "log.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

// The kernel's FTDI driver sets the chip's latency timer to 1 ms when asked
// for low latency, instead of its default of 16 ms, which delays every short
// request from the client. Asked as the device's owner may; a pty, another
// kind of serial device or a refusal (ENOTTY, EINVAL, EPERM) leaves the line
// as it is and is no failure.
void ask_for_low_latency(int fd) {
#ifdef __linux__
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
#endif
}

// Makes the line raw; the failed step, or nullptr.
const char* make_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return "not a serial device";
    cfmakeraw(&tio); // no echo, no line discipline, no CR/LF mapping, 8 bits
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1; // a read waits for at least one byte, without limit
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return "cannot make the line raw";
    ask_for_low_latency(fd);
    // Whatever was queued before this open is not part of the session.
    tcflush(fd, TCIOFLUSH);
    return nullptr;
}

class TtyTransport : public FdTransport {
  public:
    explicit TtyTransport(std::string path) : path_(std::move(path)) {}

    bool list(std::string& serial) override {
        // Non-blocking only for the open, so that a modem line cannot hold it.
        int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail("cannot open", errno);
        const char* failed = make_raw(fd);
        if (failed == nullptr && fcntl(fd, F_SETFL, 0) != 0) failed = "cannot make reads wait";
        if (failed != nullptr) {
            int error = errno;
            ::close(fd);
            return fail(failed, error);
        }
        serial = "tty";
        return adopt(fd, false, serial);
    }

  private:
    bool fail(const char* what, int error) {
        say_why(ADAPTER_LIBRARY_TRANSPORT_FAILED, ("tty:" + path_).c_str(), what,
                errno_reason(error).c_str());
        return false;
    }

    std::string path_;
};

} // namespace

std::unique_ptr<Transport> make_tty_transport(const std::string& path) {
    return std::make_unique<TtyTransport>(path);
}
