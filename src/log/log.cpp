// SPDX-License-Identifier: MIT
#include "log.h"

#include "journal.h"
#include "log_signals.h"
#include "stream_writer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr size_t LOG_BUFFER_SIZE = 65536; // a whole listing's lines, as one write
constexpr size_t ERROR_LINE_SIZE = 8192;  // the longest failure line, with its path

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

// On a terminal, the line after a "\r"-ended one (the read line) overwrites
// it from its start, so a shorter line would leave the read line's tail on
// screen: it starts by erasing to the line's end instead. A line end first
// moves on, keeping the read line whole (the farewell line).
constexpr char ERASE_TO_LINE_END[] = "\x1b[K";
bool stdout_is_terminal = false;
bool after_return = false; // the log's last message ended in "\r"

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

// Puts ESC [ K before the message formatted at the end of the buffer when it
// follows a read line; gives its new length. Where the message then outgrows
// the room left, it moves to the buffer's start after a flush.
size_t erase_rest_of_read_line(size_t length) {
    const size_t erase = sizeof ERASE_TO_LINE_END - 1;
    bool erasing = after_return && log_buffer[filled] != '\n';
    after_return = log_buffer[filled + length - 1] == '\r';
    if (!erasing || length + erase > LOG_BUFFER_SIZE) return length;
    size_t message = filled;
    if (length + erase > LOG_BUFFER_SIZE - filled) flush_log();
    std::memmove(log_buffer + filled + erase, log_buffer + message, length);
    std::memcpy(log_buffer + filled, ERASE_TO_LINE_END, erase);
    return length + erase;
}

void append_message(const char* format, va_list args) {
    FormatEnds ends = format_ends(format);
    size_t length = format_message(format, args, ends);
    if (length == 0) return;
    if (stdout_is_journal) {
        length = escape_for_journal(ends, length);
        end_read_line_for_journal(log_buffer + filled, length);
    }
    if (stdout_is_terminal) length = erase_rest_of_read_line(length);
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

// A terminal that can erase: not one that says it is "dumb" (an editor's
// shell buffer, say), nor a Windows console, which may show the sequence as
// text.
bool is_terminal(int fd) {
#ifdef _WIN32
    (void)fd;
    return false;
#else
    const char* term = std::getenv("TERM");
    return isatty(fd) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
#endif
}

} // namespace

void write_log_at_signal() {
    write_stream(1, log_buffer, complete.load(std::memory_order_acquire));
}

void start_log() {
    stdout_is_journal = is_journal_stream(1);
    stderr_is_journal = is_journal_stream(2);
    stdout_is_terminal = is_terminal(1);
    share_line_end_of_one_file();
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
