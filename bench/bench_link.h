// SPDX-License-Identifier: MIT
// The bench's end of the link: it listens on a UNIX socket and the program
// under test (ivadi-serve or the raw responder) connects to it, as a client
// device would be reached. Every wait is bounded, so a stuck peer fails the
// run instead of hanging it.
#pragma once

#include <cstddef>
#include <string>

// Listens on path (replacing a stale socket file); -1 after a message.
int listen_unix(const std::string& path);

// Waits up to timeout_ms for one connection; -1 when none came (no
// message) or after a message when accepting failed.
int accept_peer(int listen_fd, int timeout_ms);

// Exact-count transfers on a connected socket; false on failure, time-out
// (set by accept_peer) or the peer closing.
bool send_all(int fd, const void* data, size_t count);
bool recv_all(int fd, void* data, size_t count);
// One read of at most count bytes: what has arrived; -1 on failure or close.
long recv_some(int fd, void* data, size_t count);
