// SPDX-License-Identifier: MIT
// Writing the log's bytes to standard output or standard error, safe in a
// signal handler. Partial and interrupted writes go on, and a descriptor
// left non-blocking is waited for until it takes the rest. A write that
// fails loses what it carried; once the stream takes bytes again, they start
// on a new line after the one that the failure cut.
#pragma once

#include <cstddef>

// Once, at the start: standard output and error on one open file share one
// line end, so that a line cut on one starts the other's bytes afresh.
void share_line_end_of_one_file();

// Whether c ends a line of the log ("\n", or "\r" after a read line).
inline bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

// Writes data to descriptor 1 or 2. Async-signal-safe.
void write_stream(int fd, const char* data, size_t size);
