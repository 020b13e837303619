// SPDX-License-Identifier: MIT
// Helpers of the hardening and soak tests on top of the end-to-end harness:
// the client's side of the file commands, sparse files with known data, a
// process's peak memory and open descriptors, and replies too large to hold.
#pragma once

#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hardening {

using e2e::Bytes;

// Data at a position of a sparse file; 0 bytes everywhere else.
struct Extent {
    uint64_t start;
    Bytes bytes;
};

// Makes a file of size bytes holding the extents, without writing the holes.
// Fails (a test failure with the reason) when the file system cannot.
testing::AssertionResult make_sparse_file(const std::string& path, uint64_t size,
                                          const std::vector<Extent>& extents);
// What a request for [offset, offset + size) of such a file is answered with.
Bytes expected_reply(const std::vector<Extent>& extents, uint64_t offset, uint32_t size);
// The same for a file that holds content from its start.
Bytes expected_reply(const Bytes& content, uint64_t offset, uint32_t size);

// Peak resident memory (VmHWM) of a running process, in KiB; -1 if unknown.
long peak_memory_kib(pid_t pid);
// Open descriptors of a running process; -1 if unknown.
int open_descriptors(pid_t pid);

// The client's side of the file commands, each checking its acknowledge.
void serve(e2e::ServerHarness& server, const std::string& name);
void lock(e2e::ServerHarness& server);
void unlock(e2e::ServerHarness& server);
Bytes read_range(e2e::ServerHarness& server, uint32_t offset, uint32_t size);

// Receives a reply of size bytes piece by piece, too large to hold at once:
// its first prefix.size() bytes must equal prefix and the rest must be 0.
testing::AssertionResult receive_prefix_then_zeros(e2e::ServerHarness& server, uint64_t size,
                                                   const Bytes& prefix);

} // namespace hardening
