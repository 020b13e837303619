// SPDX-License-Identifier: MIT
// A slow server, for the test that the usb bench sees the server's own time:
// loaded with LD_PRELOAD ahead of the own-time shim, it makes every read of a
// regular file wait IVADI_SLOW_READ_US first, and every bulk OUT submission
// (the start of each reply) wait IVADI_SLOW_REPLY_US. Every call then goes on
// to the next library.
#undef _FILE_OFFSET_BITS // this file defines both the 32- and 64-bit calls
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr unsigned char ENDPOINT_OUT = 0x02;

long setting_us(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

void wait_us(long us) {
    if (us > 0) usleep(static_cast<useconds_t>(us));
}

void slow_read(int fd) {
    static const long us = setting_us("IVADI_SLOW_READ_US");
    struct stat st {};
    if (us > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) wait_us(us);
}

template <typename Call> Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
    slow_read(fd);
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    slow_read(fd);
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    slow_read(fd);
    static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return real(fd, buffer, count, offset);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* arg = va_arg(arguments, void*);
    va_end(arguments);
    static const long reply_us = setting_us("IVADI_SLOW_REPLY_US");
    auto* urb = static_cast<usbdevfs_urb*>(arg);
    if (request == USBDEVFS_SUBMITURB && urb != nullptr && urb->endpoint == ENDPOINT_OUT)
        wait_us(reply_us);
    static auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
    return real(fd, request, arg);
}

} // extern "C"
