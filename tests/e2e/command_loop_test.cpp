// SPDX-License-Identifier: MIT
// The command loop and the stream's framing through the real executable:
// probes, stray unlocks, unrecognised bytes and the locked state's requests.
#include "e2e_fixture.h"

namespace e2e {
namespace {

class CommandLoop : public E2e {};

Bytes first(const Bytes& data, size_t count) {
    return Bytes(data.begin(), data.begin() + count);
}

// The probe count is process-wide, printed in lower-case hex, and goes on
// across other commands.
TEST_F(CommandLoop, ProbesAreEachAnsweredAndCountedInHexAcrossOtherCommands) {
    start();
    std::string expected;
    for (unsigned i = 0; i < 17; ++i) {
        server.send({CMD_READY});
        EXPECT_EQ(server.receive(1), bytes({ANS_READY})) << "probe " << i;
        expected += ready_line(i);
        if (i == 3) {
            server.send({0x14}); // unrecognised, answered with nothing
            expected += UNKNOWN_LINE;
        }
        if (i == 9) {
            server.send({CMD_READ_ENTRY});
            Bytes reply{ANS_READY};
            reply.insert(reply.end(), sizeof(file_entry), 0);
            EXPECT_EQ(server.receive(reply.size()), reply);
            expected += NULL_ENTRY_LINE;
        }
    }
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// CMD_UNLOCK takes exactly one more byte, whatever its value, and answers
// nothing: the byte after the pair is read as the next command.
TEST_F(CommandLoop, StrayUnlockConsumesOneMoreByteOfAnyValue) {
    start();
    std::string expected;
    unsigned probes = 0;
    for (uint8_t second : {0x00, 0x15, 0x16, 0x19, 0x25, 0xFF}) {
        server.send({CMD_UNLOCK, second});
        EXPECT_TRUE(server.in_step()) << "after 00 " << int(second);
        expected += STRAY_UNLOCK_LINE + ready_line(probes++);
    }
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// A read_request of eight 0 bytes sent while unlocked is four stray unlocks.
TEST_F(CommandLoop, EightZeroBytesWhileUnlockedAreFourUnlocksAndKeepStep) {
    start();
    server.send(request(0, 0));
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), STRAY_UNLOCK_LINE + STRAY_UNLOCK_LINE + STRAY_UNLOCK_LINE +
                              STRAY_UNLOCK_LINE + ready_line(0) + closed_by_peer_tail());
}

// Every byte outside 0x00 and 0x15..0x19 is logged once, answered with
// nothing, and takes no further byte with it.
TEST_F(CommandLoop, EveryUnrecognisedByteIsLoggedOnceAndAnsweredWithNothing) {
    start();
    Bytes unknown;
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b < 0x15 || b > 0x19) unknown.push_back(static_cast<uint8_t>(b));
    ASSERT_EQ(unknown.size(), 250u);
    server.send(unknown);
    EXPECT_TRUE(server.in_step());
    std::string expected;
    for (size_t i = 0; i < unknown.size(); ++i)
        expected += UNKNOWN_LINE;
    EXPECT_LOG(hang_up(), expected + ready_line(0) + closed_by_peer_tail());
}

// In the locked state eight bytes are one request, command bytes included:
// 15 00 00 00 00 00 00 00 is offset 0x15, size 0, and unlocks.
TEST_F(CommandLoop, LockedStateReadsCommandBytesAsARequest) {
    start();
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
    server.send({0x15, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(),
               LOCK_FILE_LINE + UNLOCK_FILE_LINE + ready_line(0) + closed_by_peer_tail());
}

// A session that ends part way through a command's payload still ends with
// the read error: the server never acts on a partial field.
TEST_F(CommandLoop, HangingUpInsideAPayloadIsAReadError) {
    struct Case {
        const char* what;
        Bytes sent;
        size_t acks;
        std::string log;
    };
    const Case cases[] = {
        {"unlock without its second byte", {CMD_UNLOCK}, 0, ""},
        {"half a path field", first(open_path_command("/"), 1 + PATH_FIELD_SIZE / 2), 1,
         OPEN_PATH_LINE},
        {"half a name field", first(serve_file_command("x"), 1 + NAME_FIELD_SIZE / 2), 1,
         SERVE_FILE_LINE},
        {"half a request", {CMD_LOCK_FILE, 1, 2, 3, 4}, 1, LOCK_FILE_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        ASSERT_TRUE(session.start(options));
        session.send(c.sent);
        EXPECT_EQ(session.receive(c.acks), Bytes(c.acks, ANS_READY));
        session.close_link();
        EXPECT_EQ(session.wait_exit(), 255);
        EXPECT_LOG(session.log_after_banner(), c.log + closed_by_peer_tail());
    }
}

} // namespace
} // namespace e2e
