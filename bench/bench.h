// SPDX-License-Identifier: MIT
// What every part of ivadi-bench shares: the run's options, its sizes and
// protocol values, and how it fails and reports progress.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SEQ_FILE_SIZE = 256 * MiB;
constexpr uint64_t BIG_FILE_SIZE = 1024 * MiB;
constexpr int LISTING_ENTRIES = 2048;
constexpr size_t RECV_PIECE = 4 * MiB; // the bench reads large replies in pieces
constexpr size_t ENTRY_SIZE = sizeof(file_entry);
constexpr int BIG_ROUNDS = 9; // at most, of one 1 GiB request per side

struct options {
    std::string server, raw, work, out;
    // Many short rounds: two rounds side by side then meet the same load on a
    // shared machine, and the ratios of the pairs agree more closely.
    int rounds = 41;             // measured rounds per side and case
    double round_seconds = 0.08; // of requests, or of whole listings
    double idle_seconds = 5;
    std::string only; // runs only the cases whose name holds this text
};
extern options opt;

// The link's socket, in a directory of its own.
extern std::string socket_dir;
extern std::string socket_path;
extern int listen_fd;

// Prints the message, stops every peer, removes the socket and exits 1.
[[noreturn]] void fail(const std::string& message);
double now_s();
void progress(const std::string& text);

} // namespace bench
