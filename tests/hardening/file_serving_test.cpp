// SPDX-License-Identifier: MIT
// Read requests past the easy cases, through the real executable: positions
// from 2 GiB on, files that change or are not files, and replies of any size.
#include "hardening_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hardening {
namespace {

using namespace e2e;

struct Request {
    uint32_t offset, size;
};

class Requests : public E2e {};

// Offsets are unsigned positions: files up to 4 GiB (and on past it within
// one reply) are read where asked, never at a wrapped or negative position.
TEST_F(Requests, OffsetsFrom2GiBOnAreReadAsUnsignedPositions) {
    const uint64_t size = (1ull << 32) + 4096;
    const std::vector<Extent> data = {{0x7FFFFFF0, pattern(64, 2)},
                                      {0xFFFFFFF0, pattern(32, 3)},
                                      {(1ull << 32) + 16, pattern(16, 4)},
                                      {size - 8, pattern(8, 5)}};
    testing::AssertionResult made = make_sparse_file(tree.path("huge"), size, data);
    if (!made) GTEST_SKIP() << "the file system holds no such file: " << made.message();
    const Request requests[] = {
        {0x7FFFFFE0, 64},   // across 2^31
        {0x80000000, 16},   // at 2^31
        {0xFFFFFFE0, 64},   // across 2^32, within one reply
        {0xFFFFFFFF, 4097}, // the last offset, to the end of the file
        {0x00000010, 16},   // a hole near the start
    };
    start();
    serve(server, "huge");
    lock(server);
    std::string log = SERVE_FILE_LINE + opened_line("huge") + LOCK_FILE_LINE;
    for (const Request& r : requests) {
        EXPECT_EQ(read_range(server, r.offset, r.size), expected_reply(data, r.offset, r.size))
            << std::hex << r.offset;
        log += read_line(r.offset, r.size);
    }
    unlock(server);
    EXPECT_LOG(hang_up(), log + UNLOCK_FILE_LINE + closed_by_peer_tail());
}

// The served file shrinks and grows under the server: each reply holds what
// the file holds now, then 0 bytes; never bytes of an earlier reply.
TEST_F(Requests, FileChangingWhileServedIsAnsweredAsItIsNow) {
    const Bytes first = pattern(300000, 1);
    const Bytes second = pattern(400000, 7);
    const struct {
        const char* what;
        Bytes now; // the file's content at the request
        Request request;
    } steps[] = {
        {"whole", first, {0, 200000}},
        {"shrunk to 100 bytes", Bytes(first.begin(), first.begin() + 100), {0, 200000}},
        {"emptied", {}, {50, 70000}},
        {"grown", second, {150000, 100000}},
        {"grown, across the new end", second, {399990, 20}},
    };
    tree.write_file("f", first);
    start();
    serve(server, "f");
    lock(server);
    std::string log = SERVE_FILE_LINE + opened_line("f") + LOCK_FILE_LINE;
    int fd = open(tree.path("f").c_str(), O_WRONLY | O_CLOEXEC); // the same file, changed in place
    ASSERT_GE(fd, 0);
    for (const auto& step : steps) {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(step.now.size())), 0);
        ASSERT_EQ(pwrite(fd, step.now.data(), step.now.size(), 0),
                  static_cast<ssize_t>(step.now.size()));
        const Request& r = step.request;
        EXPECT_EQ(read_range(server, r.offset, r.size), expected_reply(step.now, r.offset, r.size))
            << step.what;
        log += read_line(r.offset, r.size);
    }
    close(fd);
    unlock(server);
    EXPECT_LOG(hang_up(), log + UNLOCK_FILE_LINE + closed_by_peer_tail());
}

// A sequential client, whose next range the server has the system read
// ahead, across reply blocks and past the end, while the file shrinks and
// grows under it, after a jump back, and on into a new file named mid-stream
// at the position where the old one's run stopped: every reply holds what the
// file named now holds there now.
TEST_F(Requests, SequentialRunsAreAnsweredAsTheFileIsNow) {
    const Bytes a_first = pattern(1500000, 1);
    const Bytes a_shrunk(a_first.begin(), a_first.begin() + 650000);
    const Bytes a_regrown = pattern(1500000, 9);
    const Bytes b = pattern(700000, 2);
    const struct {
        const char* what;
        const char* name;   // the served file
        const Bytes* write; // a's new content before the request, or none
        Request request;
    } steps[] = {
        {"first, across a block edge", "a", nullptr, {0, 300000}},
        {"in order", "a", nullptr, {300000, 300000}},
        {"in order, the file shrunk under the read-ahead", "a", &a_shrunk, {600000, 300000}},
        {"in order, the file regrown with new bytes", "a", &a_regrown, {900000, 300000}},
        {"in order, past the end", "a", nullptr, {1200000, 1 << 20}},
        {"back to the start", "a", nullptr, {100, 5000}},
        {"in order again", "a", nullptr, {5100, 5000}},
        {"a new file, where the run stopped", "b", nullptr, {10100, 5000}},
        {"in order in the new file", "b", nullptr, {15100, 1 << 20}},
    };
    tree.write_file("a", a_first);
    tree.write_file("b", b);
    int fd = open(tree.path("a").c_str(), O_WRONLY | O_CLOEXEC); // changed in place
    ASSERT_GE(fd, 0);
    start();
    std::string log, served;
    const Bytes* a_now = &a_first;
    for (const auto& step : steps) {
        if (step.name != served) {
            if (!served.empty()) unlock(server);
            serve(server, step.name);
            log += (served.empty() ? "" : UNLOCK_FILE_LINE) + SERVE_FILE_LINE +
                   (served.empty() ? "" : closed_line(served)) + opened_line(step.name) +
                   LOCK_FILE_LINE;
            served = step.name;
            lock(server);
        }
        if (step.write != nullptr) {
            a_now = step.write;
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(a_now->size())), 0);
            ASSERT_EQ(pwrite(fd, a_now->data(), a_now->size(), 0),
                      static_cast<ssize_t>(a_now->size()));
        }
        const Bytes& now = served == "a" ? *a_now : b;
        const Request& r = step.request;
        EXPECT_EQ(read_range(server, r.offset, r.size), expected_reply(now, r.offset, r.size))
            << step.what;
        log += read_line(r.offset, r.size);
    }
    close(fd);
    unlock(server);
    EXPECT_LOG(hang_up(), log + UNLOCK_FILE_LINE + closed_by_peer_tail());
}

// A FIFO (with or without a writer), a device or a directory named as the
// file: opening and reading never wait, and every request is answered with
// exactly its size of 0 bytes, though the reply buffer held file data just
// before.
TEST_F(Requests, FifosDevicesAndDirectoriesAreServedAsZerosWithoutBlocking) {
    const Bytes data = pattern(70000);
    tree.write_file("f", data);
    tree.make_dir("dir");
    ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(tree.path("fifo_w").c_str(), 0644), 0);
    int writer = open(tree.path("fifo_w").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "pending", 7), 7);
    const std::string specials[] = {"fifo", "fifo_w", "/dev/null", "/dev/zero", "dir"};
    const Request requests[] = {{0, 70000}, {0x80000000, 100}};
    start();
    server.set_transfer_timeout_ms(5000); // a server that blocks fails the test soon
    std::string log, open_name;
    for (const std::string& special : specials) {
        SCOPED_TRACE(special);
        for (const std::string& name : {std::string("f"), special}) {
            serve(server, name);
            log += SERVE_FILE_LINE + (open_name.empty() ? "" : closed_line(open_name)) +
                   opened_line(name) + LOCK_FILE_LINE;
            open_name = name;
            lock(server);
            for (const Request& r : requests) {
                Bytes expected =
                    name == "f" ? expected_reply(data, r.offset, r.size) : Bytes(r.size, 0);
                EXPECT_EQ(read_range(server, r.offset, r.size), expected);
                log += read_line(r.offset, r.size);
            }
            unlock(server);
            log += UNLOCK_FILE_LINE;
        }
    }
    EXPECT_TRUE(server.in_step());
    close(writer);
    EXPECT_LOG(hang_up(), log + ready_line(0) + closed_by_peer_tail());
}

// A request of 4 GiB - 1 (its size's top bit set) is answered with exactly
// that many bytes, streamed: the server's peak memory grows by no more than
// a small fixed allowance over what a 64 KiB request took.
TEST_F(Requests, HugeRequestIsStreamedInFixedMemory) {
    const Bytes data = pattern(65536);
    tree.write_file("f", data);
    start();
    serve(server, "f");
    lock(server);
    EXPECT_EQ(read_range(server, 0, 65536), data);
    long after_small = peak_memory_kib(server.process().pid());
    const uint32_t huge = 0xFFFFFFFF;
    server.send(request(0, huge));
    EXPECT_TRUE(receive_prefix_then_zeros(server, huge, data));
    long after_huge = peak_memory_kib(server.process().pid()); // the server waits for a request
    unlock(server);
    EXPECT_TRUE(server.in_step());
    ASSERT_GT(after_small, 0) << "no VmHWM in /proc";
    RecordProperty("peak_kib_after_64k", std::to_string(after_small));
    RecordProperty("peak_kib_after_4g", std::to_string(after_huge));
    const long allowance_kib = 4096; // a few reply blocks; the request itself is 4 GiB
    EXPECT_LE(after_huge - after_small, allowance_kib)
        << "peak memory " << after_small << " KiB after 64 KiB, " << after_huge
        << " KiB after 4 GiB - 1";
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + opened_line("f") + LOCK_FILE_LINE +
                              read_line(0, 65536) + read_line(0, huge) + UNLOCK_FILE_LINE +
                              ready_line(0) + closed_by_peer_tail());
}

} // namespace
} // namespace hardening
