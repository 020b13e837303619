// SPDX-License-Identifier: MIT
#include "stream_writer.h"

#include <atomic>
#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Standard output and error, each: whether the last byte that reached it
// ends no line, and whether a failed write left that line cut short. The
// next bytes that reach the stream then start on a line of their own, so
// that no line is glued onto the fragment (a disk full for a while). Both
// descriptors on one file share one end.
struct StreamEnd {
    std::atomic<bool> mid_line{false};
    std::atomic<bool> cut{false};
};
StreamEnd stream_ends[3];
StreamEnd* stream_end_of[3] = {&stream_ends[0], &stream_ends[1], &stream_ends[2]};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler writes through them");

#ifdef _WIN32
long write_some(int fd, const char* data, size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}

bool wait_until_writable(int) {
    return false;
}
#else
long write_some(int fd, const char* data, size_t size) {
    return static_cast<long>(write(fd, data, size));
}

// A descriptor left non-blocking (by a terminal or a parent program) takes
// the rest once its reader has made room.
bool wait_until_writable(int fd) {
    struct pollfd waiting {};
    waiting.fd = fd;
    waiting.events = POLLOUT;
    for (;;) {
        int ready = poll(&waiting, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool same_file(int fd, int other) {
    struct stat one {
    }, two{};
    return fstat(fd, &one) == 0 && fstat(other, &two) == 0 && one.st_dev == two.st_dev &&
           one.st_ino == two.st_ino;
}
#endif

// Writes data until all of it is out or the descriptor fails; partial and
// interrupted writes go on. Gives how much went out. Async-signal-safe.
size_t write_until_done(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        long written = write_some(fd, data + done, size - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable(fd))
            continue;
        break;
    }
    return done;
}

} // namespace

void share_line_end_of_one_file() {
#ifndef _WIN32
    if (same_file(1, 2)) stream_end_of[2] = stream_end_of[1];
#endif
}

// On a line of its own after a line that a failed write cut.
void write_stream(int fd, const char* data, size_t size) {
    StreamEnd& end = *stream_end_of[fd];
    if (size == 0) return;
    if (end.cut.load()) {
        if (write_until_done(fd, "\n", 1) == 0) return; // still nothing reaches it
        end.cut.store(false);
        end.mid_line.store(false);
    }
    size_t done = write_until_done(fd, data, size);
    if (done > 0) end.mid_line.store(!is_line_end(data[done - 1]));
    if (done < size && end.mid_line.load()) end.cut.store(true);
}
