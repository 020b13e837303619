// SPDX-License-Identifier: MIT
// Opening and positioned reading of the served file, per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Opens name for reading in binary mode without ever blocking on the open
// (a FIFO with no writer would otherwise wait for one); nullptr on failure.
std::FILE* open_served_file(const char* name);

// Reads up to count bytes at position into buffer; returns the bytes read,
// fewer at the end of the file or on any failure.
size_t read_served_file(std::FILE* file, uint64_t position, uint8_t* buffer, size_t count);
