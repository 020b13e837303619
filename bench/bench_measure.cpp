// SPDX-License-Identifier: MIT
// The measuring half of ivadi-bench (bench_measure.h).
#include "bench_measure.h"

#include "bench.h"
#include "bench_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace bench {
namespace {

// The content of every data file: a word per 8 bytes, from its position, so
// that any range can be checked without keeping the file in memory.
uint64_t pattern_word(uint64_t index) {
    uint64_t z = index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void send_or_fail(int fd, const void* data, size_t count, const char* what) {
    if (!send_all(fd, data, count)) fail(std::string("link failed while sending ") + what);
}

void recv_or_fail(int fd, void* data, size_t count, const char* what) {
    if (!recv_all(fd, data, count)) fail(std::string("link failed while receiving ") + what);
}

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Checks one piece of a reply against the data file's pattern: the file's
// bytes, then 0s past its end. Offsets are multiples of 8 here.
void check_piece(const uint8_t* got, uint64_t offset, size_t count, uint64_t file_size) {
    static std::vector<uint8_t> want(RECV_PIECE);
    size_t in_file = offset >= file_size ? 0 : std::min<uint64_t>(count, file_size - offset);
    fill_pattern(want.data(), offset, (in_file + 7) & ~size_t{7});
    bool same = std::memcmp(got, want.data(), in_file) == 0;
    for (size_t i = in_file; same && i < count; ++i)
        same = got[i] == 0;
    if (!same) fail("wrong bytes in the reply at file offset " + std::to_string(offset));
}

// The listed directory holds only empty files named entry-NNNN.
void check_entry(const uint8_t* entry, int index, const std::string& dir) {
    if (index == LISTING_ENTRIES) {
        for (size_t i = 0; i < ENTRY_SIZE; ++i)
            if (entry[i] != 0) fail("listing: the end record is not all 0");
        return;
    }
    size_t length = strnlen(reinterpret_cast<const char*>(entry), ENTRY_PATH_SIZE);
    std::string path(reinterpret_cast<const char*>(entry), length);
    bool ok = path.rfind(dir + "/entry-", 0) == 0 && length == dir.size() + 11;
    for (size_t i = length; ok && i < ENTRY_SIZE; ++i)
        ok = entry[i] == 0; // the path's padding, size 0, not a directory, reserved 0
    if (!ok) fail("listing: unexpected record for " + path);
}

} // namespace

void fill_pattern(uint8_t* buffer, uint64_t offset, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
        uint64_t word = pattern_word((offset + i) / 8);
        std::memcpy(buffer + i, &word, 8);
    }
}

// Sends a command byte and takes its acknowledge.
void command(int fd, uint8_t byte, const char* what) {
    send_or_fail(fd, &byte, 1, what);
    uint8_t ack = 0;
    recv_or_fail(fd, &ack, 1, what);
    if (ack != ANS_READY) fail(std::string("wrong acknowledge for ") + what);
}

void serve_file(int fd, const std::string& name) {
    std::vector<uint8_t> field(NAME_FIELD_SIZE, 0);
    std::memcpy(field.data(), name.data(), std::min(name.size(), NAME_FIELD_SIZE - 1));
    command(fd, CMD_SERVE_FILE, "serve file");
    send_or_fail(fd, field.data(), field.size(), "file name");
}

void unlock(int fd) {
    uint8_t request[sizeof(read_request)] = {};
    send_or_fail(fd, request, sizeof request, "unlock");
}

// Sends requests one at a time, each after the previous reply has fully
// arrived, until the time is over (at least one request). Sequential
// requests start again at the front of the file after its end.
tally run_reads(int fd, const read_case& c, double seconds, bool verify) {
    static std::vector<uint8_t> piece(RECV_PIECE);
    uint64_t random_state = 0x2545F4914F6CDD1DULL; // the same offsets for both sides
    uint64_t slots = c.span / c.size;
    tally t;
    double start = now_s();
    while (t.exchanges == 0 ||
           ((c.max_requests == 0 || t.exchanges < c.max_requests) && now_s() - start < seconds)) {
        uint64_t slot = c.random ? next_random(random_state) % slots : t.exchanges % slots;
        uint64_t offset = slot * c.size;
        uint8_t request[sizeof(read_request)];
        put_le32(request, static_cast<uint32_t>(offset));
        put_le32(request + 4, c.size);
        send_or_fail(fd, request, sizeof request, "read request");
        for (uint64_t done = 0; done < c.size;) {
            size_t count = static_cast<size_t>(std::min<uint64_t>(c.size - done, piece.size()));
            recv_or_fail(fd, piece.data(), count, "read reply");
            if (verify) check_piece(piece.data(), offset + done, count, c.span);
            done += count;
        }
        t.bytes += c.size;
        ++t.exchanges;
    }
    t.seconds = now_s() - start;
    return t;
}

// Whole listings (one open-path and LISTING_ENTRIES + 1 read-entry
// exchanges each) until the time is over.
tally run_listing(int fd, const std::string& dir, double seconds, bool verify) {
    std::vector<uint8_t> field(PATH_FIELD_SIZE, 0);
    std::memcpy(field.data(), dir.data(), dir.size());
    uint8_t reply[1 + ENTRY_SIZE];
    tally t;
    double start = now_s();
    do {
        double open_start = now_s();
        command(fd, CMD_OPEN_PATH, "open path");
        send_or_fail(fd, field.data(), field.size(), "path");
        for (int i = 0; i <= LISTING_ENTRIES; ++i) {
            uint8_t read_entry = CMD_READ_ENTRY;
            send_or_fail(fd, &read_entry, 1, "read entry");
            long first = recv_some(fd, reply, sizeof reply);
            if (first <= 0) fail("link failed while receiving entry");
            if (first == 1) ++t.ack_alone; // the bench will wake once more for the record
            recv_or_fail(fd, reply + first, sizeof reply - static_cast<size_t>(first), "entry");
            if (i == 0) t.open_seconds += now_s() - open_start;
            if (reply[0] != ANS_READY) fail("listing: wrong acknowledge");
            if (verify) check_entry(reply + 1, i, dir);
        }
        t.exchanges += LISTING_ENTRIES + 2;
    } while (now_s() - start < seconds);
    t.seconds = now_s() - start;
    return t;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

rounds_result alternate(int rounds, const std::function<tally(bool)>& server_round,
                        const std::function<tally(bool)>& raw_round) {
    server_round(true);
    raw_round(true);
    rounds_result r;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            r.server.push_back(server_round(false));
            r.raw.push_back(raw_round(false));
        } else {
            r.raw.push_back(raw_round(false));
            r.server.push_back(server_round(false));
        }
    }
    return r;
}

std::vector<double> rates(const std::vector<tally>& tallies, bool bytes) {
    std::vector<double> out;
    for (const tally& t : tallies)
        out.push_back(
            (bytes ? static_cast<double>(t.bytes) / 1e6 : static_cast<double>(t.exchanges)) /
            t.seconds);
    return out;
}

} // namespace bench
