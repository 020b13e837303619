// SPDX-License-Identifier: MIT
// File serving through the real executable: naming the served file, the
// locked state's read requests and their exact replies.
#include "e2e_fixture.h"

#include <unistd.h>

namespace e2e {
namespace {

// What a request is answered with: the file's bytes from offset, 0 bytes
// past its end, exactly size of them.
Bytes expected_reply(const Bytes& content, uint32_t offset, uint32_t size) {
    Bytes reply(size, 0);
    for (size_t i = 0; i < size && size_t{offset} + i < content.size(); ++i)
        reply[i] = content[offset + i];
    return reply;
}

class Serving : public E2e {
  protected:
    void serve(const std::string& name) {
        server.send(serve_file_command(name));
        EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
    }
    void lock() {
        server.send({CMD_LOCK_FILE});
        EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
    }
    void unlock() { server.send(request(0, 0)); }
    Bytes read(uint32_t offset, uint32_t size) {
        server.send(request(offset, size));
        return server.receive(size);
    }
    // A request while no file is open: answered with nothing. The unlock and
    // the probe that follow show that nothing came before the acknowledge.
    void read_answered_with_nothing(uint32_t offset, uint32_t size) {
        server.send(request(offset, size));
        unlock();
        EXPECT_TRUE(server.in_step()) << "request " << offset << ", " << size;
    }
};

TEST_F(Serving, ReadRequestsAreAnsweredWithExactlyTheBytesAsked) {
    const Bytes content = pattern(200000);
    const uint32_t end = static_cast<uint32_t>(content.size());
    tree.write_file("f", content);
    struct Range {
        uint32_t offset, size;
    };
    const Range ranges[] = {
        {0, 16},
        {0x12345, 1},
        {end - 4, 16}, // last 4 bytes, then 12 zeros
        {end, 10},
        {end + 999, 5}, // at and past the end: all zeros
        {0, end},       // more than one link chunk in one reply
        {100, 3 * 63448 + 7},
    };
    start();
    serve(tree.path("f"));
    lock();
    std::string read_lines;
    for (const Range& r : ranges) {
        EXPECT_EQ(read(r.offset, r.size), expected_reply(content, r.offset, r.size))
            << "offset " << r.offset << ", size " << r.size;
        read_lines += read_line(r.offset, r.size);
    }
    unlock();
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + opened_line(tree.path("f")) + LOCK_FILE_LINE +
                              read_lines + UNLOCK_FILE_LINE + ready_line(0) +
                              closed_by_peer_tail());
}

// The log is buffered, yet every line is out before the server waits: while
// it waits for the next request the log so far is whole, the "\r" read line
// included. The pipe's reader may lag, so the log is read until it matches.
TEST_F(Serving, LogIsWholeWhileTheServerWaits) {
    const Bytes content = pattern(100);
    tree.write_file("f", content);
    start();
    serve(tree.path("f"));
    lock();
    EXPECT_EQ(read(4, 16), expected_reply(content, 4, 16));
    const std::string expected =
        SERVE_FILE_LINE + opened_line(tree.path("f")) + LOCK_FILE_LINE + read_line(4, 16);
    std::string log = server.log_after_banner();
    for (int waits = 0; log != expected && waits < 500; ++waits) {
        usleep(10000);
        log = server.log_after_banner();
    }
    EXPECT_LOG(log, expected);
    unlock();
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), expected + UNLOCK_FILE_LINE + ready_line(0) + closed_by_peer_tail());
}

// Naming the served file again changes nothing: no log line beyond the
// request's, no second open (the file is even gone from its directory), and
// the stream stays open across lock periods.
TEST_F(Serving, SameNameAgainKeepsTheOpenStream) {
    const Bytes content = pattern(5000);
    tree.write_file("f", content);
    start();
    serve(tree.path("f"));
    // The acknowledge comes before the name is read: the probe's answer
    // shows that the server is done with it.
    EXPECT_TRUE(server.in_step());
    ASSERT_EQ(unlink(tree.path("f").c_str()), 0);
    serve(tree.path("f"));
    lock();
    EXPECT_EQ(read(10, 20), expected_reply(content, 10, 20));
    unlock();
    lock();
    EXPECT_EQ(read(4990, 10), expected_reply(content, 4990, 10));
    unlock();
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + opened_line(tree.path("f")) + ready_line(0) +
                              SERVE_FILE_LINE + LOCK_FILE_LINE + read_line(10, 20) +
                              UNLOCK_FILE_LINE + LOCK_FILE_LINE + read_line(4990, 10) +
                              UNLOCK_FILE_LINE + ready_line(1) + closed_by_peer_tail());
}

// Another name closes the open stream first; a name that cannot be opened
// leaves no file open, and naming it again does not retry the open, but
// naming another file first and then it again does.
TEST_F(Serving, NamingAnotherFileClosesTheOldOneAndOpensTheNew) {
    const Bytes a = pattern(100, 1), b = pattern(100, 2), c = pattern(100, 3);
    tree.write_file("a", a);
    tree.write_file("b", b);
    const std::string A = tree.path("a"), B = tree.path("b"), C = tree.path("c");
    start();
    std::string expected;

    serve(A);
    serve(B);
    expected +=
        SERVE_FILE_LINE + opened_line(A) + SERVE_FILE_LINE + closed_line(A) + opened_line(B);
    lock();
    EXPECT_EQ(read(0, 8), expected_reply(b, 0, 8));
    unlock();
    expected += LOCK_FILE_LINE + read_line(0, 8) + UNLOCK_FILE_LINE;

    serve(C); // does not exist
    lock();
    read_answered_with_nothing(0, 8);
    expected += SERVE_FILE_LINE + closed_line(B) + LOCK_FILE_LINE + read_line(0, 8) +
                UNLOCK_FILE_LINE + ready_line(0);

    tree.write_file("c", c);
    serve(C); // the same name: no new try, though it exists now
    lock();
    read_answered_with_nothing(0, 8);
    expected +=
        SERVE_FILE_LINE + LOCK_FILE_LINE + read_line(0, 8) + UNLOCK_FILE_LINE + ready_line(1);

    serve(A);
    serve(C);
    lock();
    EXPECT_EQ(read(0, 8), expected_reply(c, 0, 8));
    unlock();
    expected += SERVE_FILE_LINE + opened_line(A) + SERVE_FILE_LINE + closed_line(A) +
                opened_line(C) + LOCK_FILE_LINE + read_line(0, 8) + UNLOCK_FILE_LINE;
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// At start the served name is empty, so an empty name is the same name:
// nothing is opened, and requests stay locked, logged and unanswered.
TEST_F(Serving, EmptyNameAtStartOpensNothing) {
    start();
    serve("");
    lock();
    server.send(request(0, 4));
    server.send(request(7, 100000));
    read_answered_with_nothing(0, 1);
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + LOCK_FILE_LINE + read_line(0, 4) +
                              read_line(7, 100000) + read_line(0, 1) + UNLOCK_FILE_LINE +
                              ready_line(0) + closed_by_peer_tail());
}

TEST_F(Serving, RelativeNameIsOpenedFromTheServersWorkingDirectory) {
    tree.make_dir("sub");
    const Bytes content = pattern(64);
    tree.write_file("sub/rel.bin", content);
    ServerHarness::Options options;
    options.cwd = tree.path("sub");
    start(options);
    serve("rel.bin");
    lock();
    EXPECT_EQ(read(0, 64), content);
    unlock();
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + opened_line("rel.bin") + LOCK_FILE_LINE +
                              read_line(0, 64) + UNLOCK_FILE_LINE + ready_line(0) +
                              closed_by_peer_tail());
}

// The offset of the unlocking request is ignored; its field is logged
// nowhere, and nothing answers it.
TEST_F(Serving, UnlockingRequestIgnoresItsOffset) {
    tree.write_file("f", pattern(10));
    start();
    serve(tree.path("f"));
    lock();
    server.send(request(0xDEADBEEF, 0));
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + opened_line(tree.path("f")) + LOCK_FILE_LINE +
                              UNLOCK_FILE_LINE + ready_line(0) + closed_by_peer_tail());
}

} // namespace
} // namespace e2e
