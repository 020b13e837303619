// The served file, the two file commands and the answering of read requests.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>

void handle_serve_file(uint8_t command);
void handle_lock_file(uint8_t command);
void send_file_data(const read_request& request);

// Bytes of data held for one reply at a time: a whole number of link chunks,
// so that a large reply is split into the same library calls as one write;
// the fewest chunks that hold 1 MiB, so that such a request is one file read.
constexpr uint32_t STREAM_BLOCK_SIZE = 17 * 63448;

// Whether a file is open for serving, for tests.
bool serving_file_open();
// For tests and fuzzing only: closes the served file without a log line and
// forgets its name, as at start, so that runs in one process are independent.
void reset_serving_for_tests();
