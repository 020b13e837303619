// SPDX-License-Identifier: MIT
// The log's side of SIGTERM, SIGINT and SIGHUP, inside the log library.
//
// Only one writer ever writes the log at a time, whichever thread a signal
// reaches (a library may start threads that block none of the three):
// - a flush writes between begin_log_write and end_log_write;
// - a signal's handler that finds nobody writing takes the log for good,
//   writes its complete lines (write_log_at_signal) and ends the process by
//   that signal; a flush that comes after it waits for the end;
// - a signal that comes during a flush is noted, and the flush ends the
//   process by it once its bytes are out;
// - any later handler writes nothing. A second signal of the same kind ends
//   the process at once: the way out when the log cannot be written.
// On Windows there are no such signals, and the calls do nothing.
#pragma once

// Once, at the start: the handler of the three signals (a signal ignored by
// whoever started the server stays ignored).
void install_log_signal_handlers();

// Around every write of the log to standard output or standard error.
// begin_log_write never returns when an ending signal has taken the log;
// end_log_write ends the process by a signal that came during the write.
void begin_log_write();
void end_log_write();

// What the handler writes: every complete line of the log buffer. In log.cpp;
// async-signal-safe.
void write_log_at_signal();
