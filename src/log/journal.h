// SPDX-License-Identifier: MIT
// The systemd journal as the reader of standard output or error: finding it,
// and keeping each log line one entry of it. The journal takes each line as
// an entry and a "<N>" at its start as its priority, and stores a line that
// is not printable UTF-8 as binary, which journalctl does not show. So in a
// field (a path that the client sends, a name from a directory) control
// bytes, C1 controls and bytes that form no UTF-8 character are shown escaped
// ("\n", "\x1b", "\xe9"), each byte apart, and so is a '<' that starts a
// line; a backslash is shown as "\\", so that an escape reads back as one.
// Well-formed UTF-8 ("caf\xc3\xa9") stays as it is, and so does the formats'
// own text, before their first field and after their last: that is where
// their line ends are.
#pragma once

#include <cstddef>

// Standard error's lines start with this in the journal: error priority.
inline constexpr char JOURNAL_ERROR_PREFIX[] = "<3>";

// Whether fd is the stream that JOURNAL_STREAM ("DEVICE:INODE") names.
// Always false on Windows.
bool is_journal_stream(int fd);

// The lengths of a printf format's own text before its first conversion
// (head) and after its last (tail), once formatted; between them lie the
// fields.
struct FormatEnds {
    size_t head = 0, tail = 0;
    bool has_fields = false;
};
FormatEnds format_ends(const char* format);

// Copies a formatted message (length bytes) to out (room bytes) with its
// fields escaped; gives the copy's length, 0 when the message needs no
// change. Fields with no room left are cut, the format's text after them
// kept.
size_t escape_fields(FormatEnds ends, const char* message, size_t length, char* out, size_t room);

// A line that ends in "\r" (the read line) ends in "\n" instead: the journal
// shows a line only once it ends in "\n".
void end_read_line_for_journal(char* text, size_t length);
