// SPDX-License-Identifier: MIT
// The console log (standard output) and the one error channel (standard
// error) of the server, the device link and the stand-in.
//
// Log lines are formatted into one process-wide buffer and leave it with one
// write per burst: flush_log() runs before every wait on the link, before
// every line on standard error and at exit. A SIGTERM, SIGINT or SIGHUP that
// ends the server first writes every complete line of the buffer (a "\r"
// read line counts as one), once, whichever thread it reaches, then ends the
// process by that same signal (log_signals.h).
//
// When a stream is the journal (JOURNAL_STREAM names its device and inode),
// a "\r"-ended log line ends in "\n" instead, each standard-error line
// starts with "<3>", the journal's error priority, and a line end, other
// control byte or byte of no UTF-8 character inside a field (a path, a name)
// is shown escaped ("\n", "\x1b", "\xff"; a backslash "\\"), so that each
// line stays one entry of text (journal.h). When standard output is a
// terminal (not one whose TERM is "dumb"), a line that follows a "\r"-ended
// one starts with ESC [ K, erasing what is left of that line on screen.
// Anywhere else the bytes are exactly the formats' own.
//
// A descriptor left non-blocking is waited for until it takes the rest. A
// write that fails (a reader gone, a full disk, a file over its size limit, a
// closed descriptor) loses what it carried and the program goes on; once the
// stream takes bytes again, they start on a new line after the one that the
// failure cut.
#pragma once

#include <string>

// Once, at the start of the program, after descriptors 0 to 2 are in place:
// looks for the journal, installs the three signals' handler (POSIX only)
// and flushes the log at exit. An exit handler that prints flushes the log
// itself, so that its lines do not hang on the order of the exit handlers.
void start_log();

// Formats one message into the log; it leaves with the next flush.
void log_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out what the log holds. Cheap when it holds nothing.
void flush_log();

// Writes one line on standard error, after flushing the log so that the two
// streams stay in order. The one channel for every failure line.
void say_why(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value.
std::string errno_reason(int error);
#ifdef _WIN32
// The system's text for a Windows or Winsock error code, with the code.
std::string windows_reason(unsigned long code);
#endif
