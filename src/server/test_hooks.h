// SPDX-License-Identifier: MIT
// What the tests and the fuzzer reach inside the server, beside the product
// headers: single steps of the loop, the pure helpers of a listing, the state
// of the cache and of the served file, and resets to the state at start.
// No part of the program calls these but the files that define them.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>

// command_loop.cpp: reads one command byte and carries out its exchange.
void serve_one_command();

// listing.cpp, pure helpers.
// Joins "%s/%s" into out[out_size]; when the result does not fit with its 0
// byte, fills out with 0 bytes and gives false.
bool join_path(char* out, size_t out_size, const char* dir, const char* name);
// A file size as the record's signed 32-bit field holds it.
int32_t clamp_entry_size(int64_t size);
// Fills a record: full path (must fit ENTRY_PATH_SIZE with its 0), size, flag.
void encode_entry(file_entry& entry, const char* full_path, int32_t size, bool is_dir);

// listing.cpp, the cache: its valid records, and one of them.
int32_t listed_entry_count();
const file_entry& listed_entry(int32_t index);
// Empties the cache and the current path, as at start, so that runs in one
// process are independent.
void reset_listing_for_tests();

// serving.cpp: whether a file is open for serving.
bool serving_file_open();
// Closes the served file without a log line and forgets its name, as at
// start, so that runs in one process are independent.
void reset_serving_for_tests();
