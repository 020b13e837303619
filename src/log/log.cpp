// SPDX-License-Identifier: MIT
#include "log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t LOG_BUFFER_SIZE = 65536; // a whole listing's lines, as one write
constexpr size_t ERROR_LINE_SIZE = 8192;  // the longest failure line, with its path
constexpr char JOURNAL_ERROR_PREFIX[] = "<3>";

// The buffer holds filled bytes from its start; the first `complete` of them
// end at a line end. The signal handler reads only those, and `complete`
// grows only once a message is wholly formatted, so the handler never sees a
// half-written line.
char log_buffer[LOG_BUFFER_SIZE];
size_t filled = 0;
std::atomic<size_t> complete{0};
// While a flush writes and empties the buffer, a terminating signal is only
// noted; the flush then ends the process by it once the buffer is out.
std::atomic<int> flushing{0};
std::atomic<int> deferred_signal{0};
static_assert(std::atomic<size_t>::is_always_lock_free, "the handler reads complete");
static_assert(std::atomic<int>::is_always_lock_free, "the handler sets deferred_signal");

bool stdout_is_journal = false;
bool stderr_is_journal = false;

#ifdef _WIN32
long write_some(int fd, const char* data, size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}
#else
long write_some(int fd, const char* data, size_t size) {
    return static_cast<long>(write(fd, data, size));
}
#endif

// Writes all of data unless the descriptor fails; partial and interrupted
// writes go on.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        long done = write_some(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        size -= static_cast<size_t>(done);
    }
}

#ifndef _WIN32
const int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The signal's own action, so that the process ends by it: its parent sees
// the signal, not an exit status.
[[noreturn]] void end_by_signal(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number); // not reached
}

void on_ending_signal(int signal_number) {
    int saved_errno = errno;
    // A flush under way finishes first, unless a second signal says not to
    // wait for it (a reader that takes nothing).
    if (flushing.load() != 0 && deferred_signal.load() == 0) {
        deferred_signal.store(signal_number);
        errno = saved_errno;
        return;
    }
    if (flushing.load() != 0) end_by_signal(signal_number);
    write_all(1, log_buffer, complete.load());
    end_by_signal(signal_number);
}

void install_signal_handlers() {
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction previous {};
        // A signal ignored by whoever started the server stays ignored.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        // A second signal of the same kind ends the process at once; the
        // other two wait until the handler is done.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int other : ENDING_SIGNALS)
            if (other != signal_number) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

// JOURNAL_STREAM is "DEVICE:INODE" of the stream that the journal reads.
bool is_journal_stream(int fd) {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long device = std::strtoull(value, &end, 10);
    if (end == value || *end != ':' || errno != 0) return false;
    const char* inode_text = end + 1;
    unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0' || errno != 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}
#endif

// The journal shows a line only once it ends in "\n".
void end_read_line_for_journal(char* text, size_t length) {
    if (stdout_is_journal && length > 0 && text[length - 1] == '\r') text[length - 1] = '\n';
}

void mark_complete_lines(size_t start) {
    for (size_t end = filled; end > start; --end) {
        char last = log_buffer[end - 1];
        if (last == '\n' || last == '\r') {
            complete.store(end, std::memory_order_release);
            return;
        }
    }
}

// Formats at the end of the buffer; a message that does not fit the room
// left flushes the buffer and is formatted again at its start (cut to the
// buffer's size, which no message of the program reaches).
void append_message(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    size_t start = filled;
    int length = std::vsnprintf(log_buffer + start, LOG_BUFFER_SIZE - start, format, args);
    if (length >= 0 && static_cast<size_t>(length) >= LOG_BUFFER_SIZE - start) {
        flush_log();
        start = 0;
        length = std::vsnprintf(log_buffer, LOG_BUFFER_SIZE, format, again);
        if (length >= 0 && static_cast<size_t>(length) >= LOG_BUFFER_SIZE)
            length = static_cast<int>(LOG_BUFFER_SIZE - 1);
    }
    va_end(again);
    if (length <= 0) return;
    end_read_line_for_journal(log_buffer + start, static_cast<size_t>(length));
    filled = start + static_cast<size_t>(length);
    mark_complete_lines(start);
}

// One failure line, with the journal's error priority when stderr is the
// journal. Cut to its buffer, it still ends in a line end.
size_t format_error_line(char* line, const char* format, va_list args) {
    size_t prefix = stderr_is_journal ? std::strlen(JOURNAL_ERROR_PREFIX) : 0;
    std::memcpy(line, JOURNAL_ERROR_PREFIX, prefix);
    int length = std::vsnprintf(line + prefix, ERROR_LINE_SIZE - prefix, format, args);
    if (length < 0) return 0;
    size_t total = prefix + static_cast<size_t>(length);
    if (total >= ERROR_LINE_SIZE) {
        total = ERROR_LINE_SIZE - 1;
        line[total - 1] = '\n';
    }
    return total;
}

} // namespace

void start_log() {
#ifndef _WIN32
    stdout_is_journal = is_journal_stream(1);
    stderr_is_journal = is_journal_stream(2);
    install_signal_handlers();
#endif
    std::atexit(flush_log);
}

void log_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_message(format, args);
    va_end(args);
}

void flush_log() {
    if (filled == 0) return;
    flushing.store(1);
    write_all(1, log_buffer, filled);
    complete.store(0);
    filled = 0;
    flushing.store(0);
#ifndef _WIN32
    if (int signal_number = deferred_signal.load()) end_by_signal(signal_number);
#endif
}

void say_why(const char* format, ...) {
    flush_log();
    char line[ERROR_LINE_SIZE];
    va_list args;
    va_start(args, format);
    size_t length = format_error_line(line, format, args);
    va_end(args);
    write_all(2, line, length);
}

std::string errno_reason(int error) {
    return std::strerror(error);
}

#ifdef _WIN32
std::string windows_reason(unsigned long code) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    // The system's text ends in a line end (and often a full stop).
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = '\0';
    std::string reason = length > 0 ? std::string(text, length) + " " : std::string();
    return reason + "(error " + std::to_string(code) + ")";
}
#endif
