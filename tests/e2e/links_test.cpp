// SPDX-License-Identifier: MIT
// The server over its other links: a serial line (a pty standing in for the
// adapter's serial device) that must carry every byte value untouched both
// ways, and TCP on 127.0.0.1.
#include "e2e_fixture.h"
#include "every_byte_session.h"

namespace e2e {
namespace {

class Links : public E2e {};

// Every byte value both ways over a pty (see every_byte_session.h), with a
// listed name that holds every value a file name can. The request for low
// latency that the link makes at open, which a pty refuses, says nothing.
TEST_F(Links, TtyLinkCarriesEveryByteValueBothWays) {
    if (foreign_server())
        GTEST_SKIP() << "the tty link is the native build's (IVADI_TEST_SERVER is set)";
    std::string odd_name; // all but 0 and '/'
    for (int b = 1; b <= 255; ++b)
        if (b != '/') odd_name += static_cast<char>(b);
    ServerHarness::Options options;
    options.link = LinkKind::tty;
    start(options);
    std::string expected = play_every_byte_session(server, tree, odd_name);
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// A whole visit over TCP, played with the client library's own steps.
TEST_F(Links, TcpLinkServesATypicalVisit) {
    tree.make_dir("share");
    const Bytes content = pattern(150000);
    tree.write_file("share/file.bin", content);
    const std::string dir = tree.path("share"), file = dir + "/file.bin";
    ServerHarness::Options options;
    options.link = LinkKind::tcp;
    start(options);
    ASSERT_EQ(server.link_setting().rfind("tcp:127.0.0.1:", 0), 0u) << server.link_setting();

    client_side::Connection& link = server.link();
    EXPECT_TRUE(client_side::probe(link).ok());
    std::vector<client_side::Entry> entries;
    client_side::Status listed = client_side::list_directory(link, dir, entries);
    ASSERT_TRUE(listed.ok()) << listed.error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, file);
    EXPECT_EQ(entries[0].size, 150000);
    EXPECT_FALSE(entries[0].is_dir);
    ASSERT_TRUE(client_side::serve_file(link, file).ok());
    Bytes fetched;
    auto sink = [&](const uint8_t* data, size_t count) {
        fetched.insert(fetched.end(), data, data + count);
        return client_side::Status{};
    };
    client_side::Status got = client_side::fetch_range(link, 0, content.size(), 65536, sink);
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
