// SPDX-License-Identifier: MIT
// The server's own time, for the bus model of the emulated chip: loaded with
// LD_PRELOAD ahead of umockdev's preload, it times each stretch of the
// program from a reap that returned a finished URB to each submission after
// it, on the monotonic clock, leaving out the time spent inside every ioctl
// (umockdev's preload and the emulator answer those; none of it is the
// program's). The figure travels in the submitted URB's signal number, which
// libusb leaves 0 and the emulated kernel otherwise ignores: nanoseconds plus
// one, 0 when no reap came before; the field is put back after the call.
// Per thread, since a reap and the submissions it leads to are made by the
// same thread of a program that waits for each transfer.
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace {

thread_local bool reaped = false; // a stretch is open
thread_local int64_t stretch_start = 0;
thread_local int64_t inside_ioctls = 0; // of the open stretch

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

using IoctlCall = int (*)(int, unsigned long, void*);

IoctlCall next_ioctl() {
    static auto real = reinterpret_cast<IoctlCall>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

unsigned int carried(int64_t own_ns) {
    if (!reaped) return 0;
    if (own_ns < 0) own_ns = 0;
    constexpr int64_t most = 0xFFFFFFFELL;
    return static_cast<unsigned int>((own_ns < most ? own_ns : most) + 1);
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* arg = va_arg(arguments, void*);
    va_end(arguments);
    int64_t entered = now_ns();
    auto* urb = static_cast<usbdevfs_urb*>(arg);
    bool submit = request == USBDEVFS_SUBMITURB && urb != nullptr;
    unsigned int kept = 0;
    if (submit) {
        kept = urb->signr;
        urb->signr = carried(entered - stretch_start - inside_ioctls);
    }
    int result = next_ioctl()(fd, request, arg);
    int64_t left = now_ns();
    if (submit) urb->signr = kept;
    bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (reap && result == 0) {
        reaped = true;
        stretch_start = left;
        inside_ioctls = 0;
    } else {
        inside_ioctls += left - entered;
    }
    return result;
}
