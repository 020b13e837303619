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
// (The tests' hooks into the listing: test_hooks.h.)
