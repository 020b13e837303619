// SPDX-License-Identifier: MIT
#include "every_byte_session.h"

namespace e2e {

// Plays a fixed session on a server that is already started and builds, step by step, the log it
// must print. Replies are checked as they arrive, while the log is returned for the caller to
// compare. The expected lines follow the order of the sends, so a step and its lines must move
// together.
std::string play_every_byte_session(ServerHarness& server, TempTree& tree,
                                    const std::string& name) {
    Bytes content(65536 + 100);
    // The XOR shifts the order between 256-byte blocks: index 0 holds 0, index 256 holds 1. A
    // reply displaced by a whole block therefore shows.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ (i >> 8));
    tree.make_dir("t");
    tree.write_file("t/" + name, content);
    const std::string dir = tree.path("t"), file = dir + "/" + name;

    int probes = server.startup_probes();
    std::string expected;
    for (int i = 0; i < probes; ++i)
        expected += ready_line(i);

    Bytes commands;
    // Leaves 250 of the 255 values, matching the count of unknown lines expected below.
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b < CMD_READY || b > CMD_LOCK_FILE) commands.push_back(static_cast<uint8_t>(b));
    // The byte after the unlock is consumed with it, even when it equals a command, so 256 pairs
    // log 256 lines.
    for (int b = 0; b <= 0xFF; ++b) {
        commands.push_back(CMD_UNLOCK);
        commands.push_back(static_cast<uint8_t>(b));
    }
    server.send(commands);
    EXPECT_TRUE(server.in_step());
    for (size_t i = 0; i < 250; ++i)
        expected += UNKNOWN_LINE;
    for (int i = 0; i < 256; ++i)
        expected += STRAY_UNLOCK_LINE;
    // The in_step call above is itself a probe and logs the next count.
    expected += ready_line(probes++);

    server.send(open_path_command(dir));
    server.send({CMD_READ_ENTRY});
    // One acknowledge answers the open path, the other precedes the entry's record.
    Bytes listed{ANS_READY, ANS_READY};
    Bytes record = entry_record(file, static_cast<int32_t>(content.size()), false);
    listed.insert(listed.end(), record.begin(), record.end());
    EXPECT_EQ(server.receive(listed.size()), listed);
    expected += listing_header(dir) +
                listed_line(name, static_cast<int32_t>(content.size()), false) +
                sending_entry_line(file);

    server.send(serve_file_command(file));
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(2), bytes({ANS_READY, ANS_READY}));
    expected += SERVE_FILE_LINE + opened_line(file) + LOCK_FILE_LINE;
    const uint32_t whole = static_cast<uint32_t>(content.size());
    server.send(request(0, whole));
    EXPECT_EQ(server.receive(whole), content);
    expected += read_line(0, whole);
    for (uint32_t i = 0; i < 64; ++i) {
        // Offsets whose bytes are 0..255 in turn; all but the first lie past
        // the end of the file, so their replies are 0 bytes.
        uint32_t offset = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
        server.send(request(offset, 16));
        Bytes reply(16, 0);
        for (uint32_t at = 0; at < 16 && size_t{offset} + at < content.size(); ++at)
            reply[at] = content[offset + at];
        EXPECT_EQ(server.receive(16), reply) << "offset " << offset;
        expected += read_line(offset, 16);
    }
    // Size 0 leaves the locked state, so the probe that follows is read as a command again.
    server.send(request(0, 0));
    EXPECT_TRUE(server.in_step());
    return expected + UNLOCK_FILE_LINE + ready_line(probes);
}

} // namespace e2e
