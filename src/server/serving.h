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
// A quarter MiB stays in a core's cache between the file read that fills it
// and the writes that send it; a block of 1 MiB or more spills to memory and
// leaves the link idle for longer while the next one is read.
constexpr uint32_t STREAM_BLOCK_SIZE = 4 * CHUNK_MAX;
// (The tests' hooks into the served file: test_hooks.h.)
