// SPDX-License-Identifier: MIT
// Texts that ivadi-client prints, for the program and its tests. Every
// message goes to standard error after "ivadi-client: "; a %s is the path
// that the user gave.
#pragma once

namespace client_texts {

// Claiming and listening on a unix socket path.
constexpr const char* PATH_CLAIMED = "%s is in use: another ivadi-client listens on it";
constexpr const char* PATH_LIVE = "%s is in use: a program accepts connections on it";
constexpr const char* PATH_NOT_A_SOCKET = "%s exists and is not a socket";
constexpr const char* PATH_UNCHECKED =
    "%s holds a socket that ivadi-client could not check: remove it if no program listens on "
    "it, and start again";
constexpr const char* CLAIM_NOT_A_FILE =
    "%s exists and is not a regular file: it is where ivadi-client claims the socket path %s";
constexpr const char* CLAIM_NOT_OURS =
    "%s exists and is not a lock file that ivadi-client left: it is where ivadi-client claims "
    "the socket path %s; move it away, or choose another socket path";
constexpr const char* CANNOT_LISTEN = "cannot listen on %s";
constexpr const char* STALE_NOT_REPLACEABLE =
    "%s is a stale socket that this file system cannot replace safely: remove it and start "
    "again";

// Standard output that takes nothing (a full disk, /dev/full).
constexpr const char* CANNOT_WRITE_OUTPUT = "cannot write the output";

} // namespace client_texts
