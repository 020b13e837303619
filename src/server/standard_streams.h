// SPDX-License-Identifier: MIT
// The log's standard streams, made safe before the link is opened.
#pragma once

// Whatever the server is started with, only the protocol reaches the link and
// a log that can no longer be written does not end the serving:
// - each of descriptors 0 to 2 that is closed is opened on /dev/null (or,
//   with no /dev/null to open, on the root directory, read-only, where a
//   write fails), so that the link's socket or device cannot take its number
//   and receive log lines;
// - SIGPIPE and SIGXFSZ are ignored (no handler is installed), so that a log
//   whose reader has gone, or that has reached the file size limit, is a
//   failed write: the log is lost from there on and the server goes on.
// Does nothing on Windows, where neither can happen.
void keep_log_off_the_link();
