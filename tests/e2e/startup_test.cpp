// SPDX-License-Identifier: MIT
// Start-up and shutdown through the real executable: the banner, the
// descriptors and log the server starts with, and the ways a session ends.
// (IVADI_LINK values that cannot be used: transport_choice_test.cpp.)
#include "e2e_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

namespace e2e {
namespace {

TEST_F(E2e, BannerIsOneLineWithNameAndVersion) {
    start();
    server.close_link();
    server.wait_exit();
    EXPECT_TRUE(std::regex_match(server.banner(), std::regex(R"(ivadi-serve \d+\.\d+\.\d+)")))
        << printable(server.banner());
}

// Whatever descriptors the server starts with and wherever its log goes, the
// link carries exactly the protocol's bytes, and a log that cannot be written
// does not end the serving. Each session probes, reads a file range, probes
// again and names a directory that cannot be opened, which ends it with
// status 1 and the one message on standard error.
TEST_F(E2e, LinkCarriesOnlyTheProtocolWhateverTheLogMeets) {
    if (foreign_server()) GTEST_SKIP() << "the native build's start-up (IVADI_TEST_SERVER is set)";
    const Bytes content = pattern(5000);
    tree.write_file("f", content);
    const std::string file = tree.path("f"), missing = tree.path("missing");
    const std::string log_file = tree.path("log");
    const long log_limit = 40; // bytes: the limit falls inside the first probe's line
    const std::string log = ready_line(0) + SERVE_FILE_LINE + opened_line(file) + LOCK_FILE_LINE +
                            read_line(100, 3000) + UNLOCK_FILE_LINE + ready_line(1) +
                            OPEN_PATH_LINE + got_path_line(missing) + farewell();
    Bytes replies{ANS_READY, ANS_READY, ANS_READY};
    replies.insert(replies.end(), content.begin() + 100, content.begin() + 3100);
    replies.push_back(ANS_READY);

    using Out = ChildOutput;
    struct Case {
        const char* what;
        ChildStreams streams;
    };
    const Case cases[] = {
        {"standard output closed", {Out::closed, Out::captured, "", 0}},
        {"standard error closed", {Out::captured, Out::closed, "", 0}},
        {"both closed", {Out::closed, Out::closed, "", 0}},
        {"standard output a pipe whose reader has gone", {Out::reader_gone, Out::captured, "", 0}},
        {"the log a file over its size limit", {Out::file, Out::captured, log_file, log_limit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.streams = c.streams;
        ASSERT_TRUE(session.start(options));
        session.send({CMD_READY});
        session.send(serve_file_command(file));
        session.send({CMD_LOCK_FILE});
        session.send(request(100, 3000));
        session.send(request(0, 0));
        session.send({CMD_READY});
        EXPECT_EQ(session.receive(replies.size()), replies);
        session.send(open_path_command(missing));
        EXPECT_EQ(session.receive(1), bytes({ANS_READY}));
        EXPECT_TRUE(session.link_closes());
        EXPECT_EQ(session.wait_exit(), 1);
        if (c.streams.out == Out::captured) {
            EXPECT_LOG(session.log_after_banner(), log);
        }
        if (c.streams.err == Out::captured) {
            EXPECT_EQ(session.errors(), no_directory_lines(missing, ENOENT));
        }
        if (c.streams.out == Out::file) {
            std::ifstream in(log_file, std::ios::binary);
            std::string written{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(written.size(), static_cast<size_t>(log_limit));
            size_t banner_end = written.find('\n');
            ASSERT_NE(banner_end, std::string::npos) << printable(written);
            EXPECT_EQ(written.rfind("ivadi-serve ", 0), 0u) << printable(written);
            EXPECT_LOG(written.substr(banner_end + 1),
                       log.substr(0, written.size() - banner_end - 1));
        }
    }
}

// With standard output closed and no /dev/null to open (an empty /dev in a
// mount namespace of its own), descriptor 1 is still filled before the link
// is opened: the probe's reply is the acknowledge alone, and only the log is
// lost.
TEST_F(E2e, NoDevNullStillKeepsTheLogOffTheLink) {
    if (foreign_server()) GTEST_SKIP() << "the native build's start-up (IVADI_TEST_SERVER is set)";
    if (std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace may be made here";
    ServerHarness::Options options;
    options.cwd = tree.root();
    options.wrapper = {
        "unshare", "-m", "--", "sh", "-c", "mount -t tmpfs tmpfs /dev && exec \"$@\"", "sh"};
    options.streams.out = ChildOutput::closed;
    start(options);
    EXPECT_TRUE(server.in_step());
    server.close_link();
    EXPECT_EQ(server.wait_exit(), 255);
    EXPECT_EQ(server.errors(), "");
}

TEST_F(E2e, ClientHangingUpEndsWithReadErrorStatus255AndFarewell) {
    start();
    EXPECT_LOG(hang_up(), closed_by_peer_tail());
}

// Arguments change nothing of the session; given any, standard error says
// once that they are ignored and where the README says how to serve less.
TEST_F(E2e, ArgumentsAreIgnored) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--help", "-v", "/etc"}, {"/home/user/My Games"}, {""}};
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.args = args;
        ASSERT_TRUE(session.start(options));
        EXPECT_TRUE(session.in_step());
        session.close_link();
        EXPECT_EQ(session.wait_exit(), 255);
        EXPECT_LOG(session.log_after_banner(), ready_line(0) + closed_by_peer_tail());
        EXPECT_LOG(session.errors(), args.empty() ? "" : ERR_ARGUMENTS_IGNORED);
    }
}

// A client that hangs up while the server sends is a failed write: the
// server ends with status 255 through its write error, not through SIGPIPE.
TEST_F(E2e, ClientGoneDuringReplyIsWriteErrorNotSignal) {
    tree.write_file("data", pattern(1000));
    start();
    server.send(serve_file_command(tree.path("data")));
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(2), bytes({ANS_READY, ANS_READY}));
    // 16 MiB cannot sit in any socket buffer, so the server is still writing
    // when the link goes, over unix and tcp alike.
    const uint32_t size = 16u << 20;
    server.send(request(0, size));
    server.close_link();
    EXPECT_EQ(server.wait_exit(), 255);
    EXPECT_LOG(server.log_after_banner(), SERVE_FILE_LINE + opened_line(tree.path("data")) +
                                              LOCK_FILE_LINE + read_line(0, size) +
                                              VERER_WRITE_ERROR + farewell());
    EXPECT_EQ(server.errors(), "");
}

TEST_F(E2e, ServerWaitsForACommandWithoutLimit) {
    start();
    EXPECT_TRUE(server.no_byte_within(500));
    EXPECT_TRUE(server.process().running());
    EXPECT_LOG(hang_up(), closed_by_peer_tail());
}

} // namespace
} // namespace e2e
