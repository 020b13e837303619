// SPDX-License-Identifier: MIT
// The current directory, the listing cache and the two listing commands.
#pragma once

#include "protocol.h"

#include <cstdint>

// The 4096-byte current path field, created on first use; never null.
char* getCurPath();
// Lists the directory that curPath names into the cache and restarts the walk.
// Returns once the directory was opened (one that exists but may not be read
// lists nothing); otherwise ERR_NO_DIRECTORY on stderr and status 1.
void cache_path();
// The two listing commands; each returns once its exchange is done, or ends
// the process as the device link or cache_path does.
void handle_open_path(uint8_t command);
void handle_read_entry(uint8_t command);

// Pure helpers, exposed for tests.
// Joins "%s/%s" into out[out_size]; when the result does not fit with its 0
// byte, fills out with 0 bytes and gives false.
bool join_path(char* out, size_t out_size, const char* dir, const char* name);
// A file size as the record's signed 32-bit field holds it.
int32_t clamp_entry_size(int64_t size);
// Fills a record: full path (must fit ENTRY_PATH_SIZE with its 0), size, flag.
void encode_entry(file_entry& entry, const char* full_path, int32_t size, bool is_dir);

// Listing cache state, for tests.
int32_t listed_entry_count();
const file_entry& listed_entry(int32_t index);
// For tests and fuzzing only: empties the cache and the current path, as at
// start, so that runs in one process are independent.
void reset_listing_for_tests();
