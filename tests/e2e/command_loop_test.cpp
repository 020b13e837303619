// The command loop and the stream's framing through the real executable:
// probes, stray unlocks, unrecognised bytes and the locked state's requests.
#include "e2e_fixture.h"

#include <cstdio>

namespace e2e {
namespace {

std::string ready_line(unsigned count) {
    char line[64];
    std::snprintf(line, sizeof line, "Got Ready? (15) request from GC %x\n", count);
    return line;
}

Bytes first(const Bytes& data, size_t count) {
    return Bytes(data.begin(), data.begin() + count);
}

const std::string UNLOCK_LINE = "Unlock called when already unlocked, this is ok.\n";
const std::string UNKNOWN_LINE = "Unknown reply from GC!\n";

// The probe count is process-wide, printed in lower-case hex, and goes on
// across other commands.
TEST_F(E2e, ProbesAreEachAnsweredAndCountedInHexAcrossOtherCommands) {
    start();
    std::string expected;
    for (unsigned i = 0; i < 17; ++i) {
        server.send({CMD_READY});
        EXPECT_EQ(server.receive(1), bytes({ACK_VALUE})) << "probe " << i;
        expected += ready_line(i);
        if (i == 3) {
            server.send({0x14}); // unrecognised, answered with nothing
            expected += UNKNOWN_LINE;
        }
        if (i == 9) {
            server.send({CMD_READ_ENTRY});
            Bytes reply{ACK_VALUE};
            reply.insert(reply.end(), sizeof(file_entry), 0);
            EXPECT_EQ(server.receive(reply.size()), reply);
            expected += "Sending NULL entry to GC\n";
        }
    }
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// CMD_UNLOCK takes exactly one more byte, whatever its value, and answers
// nothing: the byte after the pair is read as the next command.
TEST_F(E2e, StrayUnlockConsumesOneMoreByteOfAnyValue) {
    start();
    std::string expected;
    unsigned probes = 0;
    for (uint8_t second : {0x00, 0x15, 0x16, 0x19, 0x25, 0xFF}) {
        server.send({CMD_UNLOCK, second});
        EXPECT_TRUE(server.in_step()) << "after 00 " << int(second);
        expected += UNLOCK_LINE + ready_line(probes++);
    }
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// A read_request of eight 0 bytes sent while unlocked is four stray unlocks.
TEST_F(E2e, EightZeroBytesWhileUnlockedAreFourUnlocksAndKeepStep) {
    start();
    server.send(request(0, 0));
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), UNLOCK_LINE + UNLOCK_LINE + UNLOCK_LINE + UNLOCK_LINE + ready_line(0) +
                              closed_by_peer_tail());
}

// Every byte outside 0x00 and 0x15..0x19 is logged once, answered with
// nothing, and takes no further byte with it.
TEST_F(E2e, EveryUnrecognisedByteIsLoggedOnceAndAnsweredWithNothing) {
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
TEST_F(E2e, LockedStateReadsCommandBytesAsARequest) {
    start();
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(1), bytes({ACK_VALUE}));
    server.send({0x15, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), "Got Lock File (19) request from GC\n"
                          "Got Unlock File (19) request from GC\n" +
                              ready_line(0) + closed_by_peer_tail());
}

// A session that ends part way through a command's payload still ends with
// the read error: the server never acts on a partial field.
TEST_F(E2e, HangingUpInsideAPayloadIsAReadError) {
    struct Case {
        const char* what;
        Bytes sent;
        size_t acks;
        std::string log;
    };
    const Case cases[] = {
        {"unlock without its second byte", {CMD_UNLOCK}, 0, ""},
        {"half a path field", first(open_path_command("/"), 1 + PATH_FIELD_SIZE / 2), 1,
         "Got Open Path (16) request from GC\n"},
        {"half a name field", first(serve_file_command("x"), 1 + NAME_FIELD_SIZE / 2), 1,
         "Got Serve File (18) request from GC\n"},
        {"half a request", {CMD_LOCK_FILE, 1, 2, 3, 4}, 1, "Got Lock File (19) request from GC\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        ASSERT_TRUE(session.start(options));
        session.send(c.sent);
        EXPECT_EQ(session.receive(c.acks), Bytes(c.acks, ACK_VALUE));
        session.close_link();
        EXPECT_EQ(session.wait_exit(), 255);
        EXPECT_LOG(session.log_after_banner(), c.log + closed_by_peer_tail());
    }
}

} // namespace
} // namespace e2e
