// SPDX-License-Identifier: MIT
// The served file, the two file commands and the answering of read requests.
#pragma once

#include "protocol.h"
#include "verer.h"

#include <cstddef>
#include <cstdint>

void handle_serve_file(uint8_t command);
void handle_lock_file(uint8_t command);

// Bytes of data held for one reply at a time: a whole number of link chunks,
// so that a large reply is split into the same library calls as one write.
// 17 chunks hold a whole MiB, so that a request of up to 1 MiB is one file
// read: on a disk that pays a latency per request (a hard disk, a share), a
// MiB read in quarters waits four times.
constexpr uint32_t STREAM_BLOCK_SIZE = 17 * CHUNK_MAX;
// (The tests' hooks into the served file: test_hooks.h.)
