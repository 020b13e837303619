// SPDX-License-Identifier: MIT
// A long session through the real executable: 100000 random range requests
// against a 64 MiB file, every reply compared with the file, interleaved with
// listings and serve commands. The server must hold no more descriptors and
// reach no higher peak memory at the end than after the first thousand.
#include "hardening_support.h"

#include <cstdio>
#include <dirent.h>
#include <random>

namespace hardening {
namespace {

using namespace e2e;

constexpr uint32_t FILE_SIZE = 64u << 20;
constexpr int REQUESTS = 100000;
constexpr int SETTLED = 1000; // requests after which memory and descriptors must stay put
constexpr uint32_t LARGEST = (2u << 20) + 12345; // beyond one reply block

struct Request {
    uint32_t offset, size;
};

struct Footprint {
    int descriptors;
    long peak_kib;
};

class Soak : public E2e {
  protected:
    // A random request: mostly small, some large, a few past one reply block;
    // offsets mostly inside the file, some across its end, some far past it.
    Request next_request() {
        uint32_t size = pick(60)   ? range(1, 4096)
                        : pick(88) ? range(4097, 65536)
                        : pick(98) ? range(65537, 262144)
                                   : range(262145, LARGEST);
        uint32_t offset = pick(80)   ? range(0, FILE_SIZE - 1)
                          : pick(50) ? range(FILE_SIZE - size, FILE_SIZE + size)
                                     : range(FILE_SIZE, 0xFFFFFFFF);
        return {offset, size};
    }

    void check_read(const Bytes& content, Request r) {
        Bytes reply = read_range(server, r.offset, r.size);
        ++requests_sent;
        if (reply != expected_reply(content, r.offset, r.size))
            ADD_FAILURE() << "wrong reply to request " << requests_sent << ": offset " << r.offset
                          << ", size " << r.size;
    }

    void check_listing() {
        server.send(open_path_command("dir"));
        server.send(Bytes(listing.size() + 1, CMD_READ_ENTRY));
        Bytes expected{ANS_READY};
        for (const Bytes& record : listing) {
            expected.push_back(ANS_READY);
            expected.insert(expected.end(), record.begin(), record.end());
        }
        expected.push_back(ANS_READY);
        Bytes zero = zero_record();
        expected.insert(expected.end(), zero.begin(), zero.end());
        EXPECT_EQ(server.receive(expected.size()), expected) << "listing";
    }

    Footprint footprint() {
        return {open_descriptors(server.process().pid()), peak_memory_kib(server.process().pid())};
    }

    std::mt19937 random{20240611};
    bool pick(int percent) { return range(0, 99) < static_cast<uint32_t>(percent); }
    uint32_t range(uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    }

    std::vector<Bytes> listing; // the records of dir, in enumeration order
    int requests_sent = 0;
};

TEST_F(Soak, HundredThousandRequestsKeepDescriptorsAndMemoryFlat) {
    const Bytes big = pattern(FILE_SIZE, 3);
    const Bytes other = pattern(5000, 9);
    tree.write_file("big", big);
    tree.write_file("other", other);
    tree.make_dir("dir");
    for (int i = 0; i < 20; ++i)
        tree.write_file("dir/e" + std::to_string(i), pattern(i, 1));
    DIR* d = opendir(tree.path("dir").c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            listing.push_back(entry_record("dir/" + name, tree.stat_size("dir/" + name), false));
    }
    closedir(d);

    start();
    Footprint settled{-1, -1};
    serve(server, "big");
    lock(server);
    check_read(big, {0, LARGEST}); // the largest reply comes first
    for (int round = 0; requests_sent < REQUESTS; ++round) {
        for (int n = static_cast<int>(range(50, 150)); n > 0 && requests_sent < REQUESTS; --n) {
            check_read(big, next_request());
            if (requests_sent == SETTLED) settled = footprint();
        }
        unlock(server);
        if (round % 10 == 0) check_listing();
        if (round % 5 == 0) { // another file, a missing one, then back
            serve(server, "other");
            lock(server);
            check_read(other, {range(0, 6000), range(1, 9000)});
            unlock(server);
            serve(server, "missing");
            serve(server, "big");
        } else {
            serve(server, "big"); // the same name: nothing changes
        }
        lock(server);
        if (HasFailure()) break;
    }
    unlock(server);
    ASSERT_TRUE(server.in_step());
    Footprint end = footprint();
    RecordProperty("peak_kib_settled", std::to_string(settled.peak_kib));
    RecordProperty("peak_kib_end", std::to_string(end.peak_kib));
    EXPECT_EQ(end.descriptors, settled.descriptors);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory in quarantine, so peak
    // memory grows by design there; the uninstrumented build checks it.
    std::printf("peak memory not compared under AddressSanitizer (%ld KiB, then %ld KiB)\n",
                settled.peak_kib, end.peak_kib);
#else
    EXPECT_EQ(end.peak_kib, settled.peak_kib);
#endif
    std::string log = hang_up();
    size_t read_lines = 0;
    for (size_t at = log.find("Read File: "); at != std::string::npos;
         at = log.find("Read File: ", at + 1))
        ++read_lines;
    EXPECT_EQ(read_lines, static_cast<size_t>(requests_sent));
    EXPECT_EQ(log.substr(log.size() - closed_by_peer_tail().size()), closed_by_peer_tail());
}

} // namespace
} // namespace hardening
