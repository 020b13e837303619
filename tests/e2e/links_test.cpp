// The server over its other links: a serial line (a pty standing in for the
// adapter's serial device) that must carry every byte value untouched both
// ways, and TCP on 127.0.0.1.
#include "e2e_fixture.h"

namespace e2e {
namespace {

Bytes expected_reply(const Bytes& content, uint32_t offset, uint32_t size) {
    Bytes reply(size, 0);
    for (size_t i = 0; i < size && size_t{offset} + i < content.size(); ++i)
        reply[i] = content[offset + i];
    return reply;
}

// Client to server, every value travels in command bytes, in the byte after
// a stray unlock, in a file name and in request offsets; server to client,
// in a listed path and in file data. Any translation (CR/LF mapping, a
// control character taken as a signal or flow control, echo) shows as a
// wrong byte or log line.
TEST_F(E2e, TtyLinkCarriesEveryByteValueBothWays) {
    if (foreign_server())
        GTEST_SKIP() << "the tty link is the native build's (IVADI_TEST_SERVER is set)";
    std::string odd_name; // every value that a file name can hold: all but 0 and '/'
    for (int b = 1; b <= 255; ++b)
        if (b != '/') odd_name += static_cast<char>(b);
    Bytes content(65536 + 100);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ (i >> 8));
    tree.make_dir("t");
    tree.write_file("t/" + odd_name, content);
    const std::string dir = tree.path("t"), file = dir + "/" + odd_name;

    ServerHarness::Options options;
    options.link = LinkKind::tty;
    start(options);
    int probes = server.startup_probes();
    std::string expected;
    for (int i = 0; i < probes; ++i)
        expected += ready_line(i);

    Bytes commands;
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b < 0x15 || b > 0x19) commands.push_back(static_cast<uint8_t>(b));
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
    expected += ready_line(probes++);

    server.send(open_path_command(dir));
    server.send({CMD_READ_ENTRY});
    Bytes listed{ANS_READY, ANS_READY};
    Bytes record = entry_record(file, static_cast<int32_t>(content.size()), false);
    listed.insert(listed.end(), record.begin(), record.end());
    EXPECT_EQ(server.receive(listed.size()), listed);
    expected += listing_header(dir) +
                listed_line(odd_name, static_cast<int32_t>(content.size()), false) +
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
        uint32_t offset = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
        server.send(request(offset, 16));
        EXPECT_EQ(server.receive(16), expected_reply(content, offset, 16)) << "offset " << offset;
        expected += read_line(offset, 16);
    }
    server.send(request(0, 0));
    EXPECT_TRUE(server.in_step());
    expected += UNLOCK_FILE_LINE + ready_line(probes++);
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// A whole visit over TCP, played with the client library's own steps.
TEST_F(E2e, TcpLinkServesATypicalVisit) {
    tree.make_dir("share");
    const Bytes content = pattern(150000);
    tree.write_file("share/file.bin", content);
    const std::string dir = tree.path("share"), file = dir + "/file.bin";
    ServerHarness::Options options;
    options.link = LinkKind::tcp;
    start(options);
    ASSERT_EQ(server.link_setting().rfind("tcp:127.0.0.1:", 0), 0u) << server.link_setting();

    client_link::Connection& link = server.link();
    EXPECT_TRUE(client_link::probe(link).ok());
    std::vector<client_link::Entry> entries;
    client_link::Status listed = client_link::list_directory(link, dir, entries);
    ASSERT_TRUE(listed.ok()) << listed.error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, file);
    EXPECT_EQ(entries[0].size, 150000);
    EXPECT_FALSE(entries[0].is_dir);
    ASSERT_TRUE(client_link::serve_file(link, file).ok());
    Bytes fetched;
    auto sink = [&](const uint8_t* data, size_t count) {
        fetched.insert(fetched.end(), data, data + count);
        return client_link::Status{};
    };
    client_link::Status got = client_link::fetch_range(link, 0, content.size(), 65536, sink);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(fetched, content);

    EXPECT_LOG(hang_up(), ready_line(0) + listing_header(dir) +
                              listed_line("file.bin", 150000, false) + sending_entry_line(file) +
                              NULL_ENTRY_LINE + SERVE_FILE_LINE + opened_line(file) +
                              LOCK_FILE_LINE + read_line(0, 65536) + read_line(65536, 65536) +
                              read_line(131072, 150000 - 131072) + UNLOCK_FILE_LINE +
                              closed_by_peer_tail());
}

} // namespace
} // namespace e2e
