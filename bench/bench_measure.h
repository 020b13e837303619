// SPDX-License-Identifier: MIT
// The measuring half of ivadi-bench: the client's side of the protocol, the
// timed rounds of requests and listings, and the rates taken from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The content of every data file: a word per 8 bytes, from its position, so
// that any range can be checked without keeping the file in memory.
void fill_pattern(uint8_t* buffer, uint64_t offset, size_t count);

// The client's side; each fails the run on a broken link or a wrong byte.
void command(int fd, uint8_t byte, const char* what); // sends it, takes 0x25
void serve_file(int fd, const std::string& name);
void unlock(int fd);

struct tally {
    uint64_t bytes = 0;
    uint64_t exchanges = 0; // requests, or listing exchanges
    double seconds = 0;
    uint64_t ack_alone = 0;  // listing replies whose first read held only 0x25
    double open_seconds = 0; // listing: from open-path to the first record
};

struct read_case {
    std::string name;
    uint32_t size;         // bytes per request
    bool random;           // offsets drawn over the file, else one after another
    uint64_t span;         // bytes of the file that the requests cover
    int rounds;            // measured rounds per side
    uint64_t max_requests; // per round; 0: as many as the time allows
};

// Read requests one at a time for seconds (at least one), in the locked state.
tally run_reads(int fd, const read_case& c, double seconds, bool verify);
// Whole listings of dir (LISTING_ENTRIES files) for seconds (at least one).
tally run_listing(int fd, const std::string& dir, double seconds, bool verify);

struct rounds_result {
    std::vector<tally> server, raw;
};

// One unmeasured, checked round per side, then measured rounds in
// alternation; which side goes first alternates too.
rounds_result alternate(int rounds, const std::function<tally(bool)>& server_round,
                        const std::function<tally(bool)>& raw_round);

double median(std::vector<double> values);
// MB/s (bytes) or exchanges per second of each round.
std::vector<double> rates(const std::vector<tally>& tallies, bool bytes);

} // namespace bench
