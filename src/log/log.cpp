// SPDX-License-Identifier: MIT
#include "log.h"

#include "log_signals.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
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
static_assert(std::atomic<size_t>::is_always_lock_free, "the handler reads complete");

// A message with its fields escaped for the journal, before it joins the log.
char journal_message[LOG_BUFFER_SIZE];

bool stdout_is_journal = false;
bool stderr_is_journal = false;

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

bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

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

// Writes data to standard output or error, on a line of its own after a
// line that a failed write cut; what a failed write carried is lost.
// Async-signal-safe.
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

#ifndef _WIN32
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

bool same_file(int fd, int other) {
    struct stat one {
    }, two{};
    return fstat(fd, &one) == 0 && fstat(other, &two) == 0 && one.st_dev == two.st_dev &&
           one.st_ino == two.st_ino;
}
#endif

// --- The journal: one entry a line ---
//
// A field (a path that the client sends, a name from a directory) may hold
// line ends and other control bytes; in the journal they would start entries
// of their own, so there they are shown escaped ("\n", "\x1b"). The formats'
// own line ends come before their first field or after their last one, so
// that the text between is the fields' and the format's plain words.

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Past one conversion of a printf format; at is its '%'.
const char* past_conversion(const char* at) {
    const char* p = at + 1;
    p += std::strspn(p, "-+ #0");
    p += std::strspn(p, "0123456789*");
    if (*p == '.') {
        ++p;
        p += std::strspn(p, "0123456789*");
    }
    p += std::strspn(p, "hlLqjzt");
    return *p != '\0' ? p + 1 : p;
}

// The format's own text before its first conversion and after its last.
struct FormatEnds {
    size_t head = 0, tail = 0;
    bool has_fields = false;
};

FormatEnds format_ends(const char* format) {
    FormatEnds ends;
    const char* first = std::strchr(format, '%');
    if (first == nullptr) return ends;
    const char* after_last = first;
    for (const char* at = first; at != nullptr; at = std::strchr(after_last, '%'))
        after_last = past_conversion(at);
    ends.head = static_cast<size_t>(first - format);
    ends.tail = std::strlen(after_last);
    ends.has_fields = true;
    return ends;
}

// A control byte anywhere in the fields, and a '<' that starts the line: the
// journal would take "<0>" there as the line's priority.
bool needs_escape(const char* message, size_t i) {
    auto c = static_cast<unsigned char>(message[i]);
    return is_control(c) || (i == 0 && c == '<');
}

size_t escaped_size(unsigned char c) {
    return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

size_t put_plain(char* out, size_t at, unsigned char c) {
    out[at] = static_cast<char>(c);
    return at + 1;
}

// Appends c escaped at out[at]; gives the new end.
size_t put_escaped(char* out, size_t at, unsigned char c) {
    static const char HEX[] = "0123456789abcdef";
    out[at++] = '\\';
    if (c == '\n' || c == '\r' || c == '\t') {
        out[at++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        return at;
    }
    out[at++] = 'x';
    out[at++] = HEX[c >> 4];
    out[at++] = HEX[c & 0xf];
    return at;
}

// Copies a message (length bytes) to out (room bytes), with the control
// bytes between the format's own ends escaped; gives its new length, 0 when
// it needs no change. Fields with no room left are cut, the format's text
// after them kept.
size_t escape_fields(FormatEnds ends, const char* message, size_t length, char* out, size_t room) {
    if (!ends.has_fields || length < ends.head + ends.tail) return 0;
    size_t fields_end = length - ends.tail;
    bool any = false;
    for (size_t i = ends.head; i < fields_end && !any; ++i)
        any = needs_escape(message, i);
    if (!any || room <= ends.head + ends.tail) return 0;
    std::memcpy(out, message, ends.head);
    size_t at = ends.head, fields_room = room - ends.tail;
    for (size_t i = ends.head; i < fields_end; ++i) {
        bool escape = needs_escape(message, i);
        auto c = static_cast<unsigned char>(message[i]);
        if (at + (escape ? escaped_size(c) : 1) > fields_room) break;
        at = escape ? put_escaped(out, at, c) : put_plain(out, at, c);
    }
    std::memcpy(out + at, message + fields_end, ends.tail);
    return at + ends.tail;
}

// The journal shows a line only once it ends in "\n".
void end_read_line_for_journal(char* text, size_t length) {
    if (length > 0 && text[length - 1] == '\r') text[length - 1] = '\n';
}

// --- The log buffer ---

void mark_complete_lines(size_t start) {
    for (size_t end = filled; end > start; --end) {
        if (is_line_end(log_buffer[end - 1])) {
            complete.store(end, std::memory_order_release);
            return;
        }
    }
}

// Formats at the end of the buffer; a message that does not fit the room
// left flushes the buffer and is formatted again at its start (cut to the
// buffer's size, which no message of the program reaches: it then has no
// ends of its format's own).
size_t format_message(const char* format, va_list args, FormatEnds& ends) {
    va_list again;
    va_copy(again, args);
    size_t start = filled;
    int length = std::vsnprintf(log_buffer + start, LOG_BUFFER_SIZE - start, format, args);
    if (length >= 0 && static_cast<size_t>(length) >= LOG_BUFFER_SIZE - start) {
        flush_log();
        length = std::vsnprintf(log_buffer, LOG_BUFFER_SIZE, format, again);
        if (length >= 0 && static_cast<size_t>(length) >= LOG_BUFFER_SIZE) {
            length = static_cast<int>(LOG_BUFFER_SIZE - 1);
            ends.tail = 0;
        }
    }
    va_end(again);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

// The message formatted at the end of the buffer, its fields escaped; where
// it then outgrows the room left, after a flush at the buffer's start.
size_t escape_for_journal(FormatEnds ends, size_t length) {
    size_t escaped =
        escape_fields(ends, log_buffer + filled, length, journal_message, LOG_BUFFER_SIZE);
    if (escaped == 0) return length;
    if (escaped > LOG_BUFFER_SIZE - filled) flush_log();
    std::memcpy(log_buffer + filled, journal_message, escaped);
    return escaped;
}

void append_message(const char* format, va_list args) {
    FormatEnds ends = format_ends(format);
    size_t length = format_message(format, args, ends);
    if (length == 0) return;
    if (stdout_is_journal) {
        length = escape_for_journal(ends, length);
        end_read_line_for_journal(log_buffer + filled, length);
    }
    size_t start = filled;
    filled += length;
    mark_complete_lines(start);
}

// One failure line, with the journal's error priority and escaped fields
// when stderr is the journal. Cut to its buffer, it still ends in a line end.
size_t format_error_line(char* line, const char* format, va_list args) {
    size_t prefix = stderr_is_journal ? std::strlen(JOURNAL_ERROR_PREFIX) : 0;
    std::memcpy(line, JOURNAL_ERROR_PREFIX, prefix);
    int length = std::vsnprintf(line + prefix, ERROR_LINE_SIZE - prefix, format, args);
    if (length < 0) return 0;
    size_t total = prefix + static_cast<size_t>(length);
    FormatEnds ends = format_ends(format);
    if (total >= ERROR_LINE_SIZE) {
        total = ERROR_LINE_SIZE - 1;
        line[total - 1] = '\n';
        ends.tail = 1; // the line end put there
    }
    if (stderr_is_journal) {
        char escaped[ERROR_LINE_SIZE];
        size_t room = ERROR_LINE_SIZE - 1 - prefix;
        size_t length_escaped = escape_fields(ends, line + prefix, total - prefix, escaped, room);
        if (length_escaped > 0) {
            std::memcpy(line + prefix, escaped, length_escaped);
            total = prefix + length_escaped;
        }
    }
    return total;
}

} // namespace

void write_log_at_signal() {
    write_stream(1, log_buffer, complete.load(std::memory_order_acquire));
}

void start_log() {
#ifndef _WIN32
    stdout_is_journal = is_journal_stream(1);
    stderr_is_journal = is_journal_stream(2);
    if (same_file(1, 2)) stream_end_of[2] = stream_end_of[1];
#endif
    install_log_signal_handlers();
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
    begin_log_write();
    write_stream(1, log_buffer, filled);
    complete.store(0);
    filled = 0;
    end_log_write();
}

void say_why(const char* format, ...) {
    flush_log();
    char line[ERROR_LINE_SIZE];
    va_list args;
    va_start(args, format);
    size_t length = format_error_line(line, format, args);
    va_end(args);
    begin_log_write();
    write_stream(2, line, length);
    end_log_write();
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
