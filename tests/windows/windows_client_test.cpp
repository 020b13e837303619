// SPDX-License-Identifier: MIT
// The Windows ivadi-client under wine: it listens over Winsock, the native
// server connects to it, and a file's bytes reach its standard output
// unchanged (binary, so no "\n" becomes "\r\n" and no Ctrl-Z ends the data);
// its -o replaces a file only by a whole transfer. Both clients, the Linux one
// and the Windows one, find files by Windows paths on the Windows server.
//
// Environment (set by CMake): IVADI_WINDOWS_CLIENT (ivadi-client.exe),
// IVADI_WINE (the wine command), IVADI_SERVE (the native server),
// IVADI_WINDOWS_SERVE (ivadi-serve.exe), IVADI_CLIENT (the Linux client).
#include "server_harness.h"
#include "temp_tree.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using e2e::env_or_empty;

constexpr int TIMEOUT_MS = 60000; // a first start of wine is slow
// The clients' own wait for a server is shorter, so that a server that never
// connects shows as the client's message rather than as a timeout here.

// The address that the client reports for its port 0, or "" after the timeout.
std::string listening_address(e2e::ChildProcess& client) {
    const std::string marker = "ivadi-client: listening on ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline && client.running()) {
        std::string err = client.err();
        size_t at = err.find(marker);
        size_t end = at == std::string::npos ? at : err.find_first_of("\r\n", at);
        if (end != std::string::npos)
            return err.substr(at + marker.size(), end - at - marker.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// Each test runs the Windows client under wine, and is skipped without them.
class WindowsClient : public testing::Test {
  protected:
    void SetUp() override {
        if (wine.empty() || windows_client.empty())
            GTEST_SKIP() << "IVADI_WINDOWS_CLIENT and IVADI_WINE are not set";
    }
    const std::string wine = env_or_empty("IVADI_WINE");
    const std::string windows_client = env_or_empty("IVADI_WINDOWS_CLIENT");
};

TEST_F(WindowsClient, GetWritesEveryByteValueUnchanged) {
    e2e::TempTree tree;
    std::string content = "line\nwindows line\r\nend of text \x1a then more\n";
    for (int value = 0; value < 256; ++value)
        content += static_cast<char>(value);
    tree.write_file("data.bin", content);

    e2e::ChildProcess client;
    ASSERT_TRUE(client.start({{wine, windows_client, "--link", "tcp:127.0.0.1:0", "--timeout", "45",
                               "get", tree.path("data.bin")},
                              "",
                              {}}));
    std::string address = listening_address(client);
    ASSERT_NE(address, "") << "the client did not say where it listens: " << client.err();

    e2e::ChildProcess server;
    ASSERT_TRUE(server.start({{env_or_empty("IVADI_SERVE")}, "", {{"IVADI_LINK", address}}}));
    EXPECT_EQ(client.wait_exit(TIMEOUT_MS), 0) << client.err();
    EXPECT_EQ(client.out(), content);
    EXPECT_EQ(server.wait_exit(TIMEOUT_MS), 255); // the client hung up after its request
}

struct Session {
    int status = e2e::EXIT_TIMED_OUT;
    std::string out, err;
    std::string server; // the server's status and output, to show on a failure
};

// One client (its command line up to its subcommand) against one server over
// tcp on a port that the client picks; the server runs in cwd.
Session run_session(std::vector<std::string> client_argv, const std::vector<std::string>& args,
                    const std::vector<std::string>& server_argv, const std::string& cwd = "") {
    client_argv.insert(client_argv.end(), {"--link", "tcp:127.0.0.1:0", "--timeout", "45"});
    client_argv.insert(client_argv.end(), args.begin(), args.end());
    Session session;
    e2e::ChildProcess client, server;
    EXPECT_TRUE(client.start({client_argv, "", {}}));
    std::string address = listening_address(client);
    EXPECT_NE(address, "") << "the client did not say where it listens: " << client.err();
    if (!address.empty()) {
        EXPECT_TRUE(server.start({server_argv, cwd, {{"IVADI_LINK", address}}}));
    }
    session.status = client.wait_exit(TIMEOUT_MS);
    session.out = client.out();
    session.err = client.err();
    if (!address.empty()) {
        int status = server.wait_exit(TIMEOUT_MS);
        session.server = "the server ended with " + std::to_string(status) + "; its log: \"" +
                         server.out() + "\" stderr: \"" + server.err() + "\"";
    }
    return session;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Linux path as wine's drive Z: names it, with the separator given.
std::string on_drive_z(const std::string& path, char separator) {
    std::string windows = "Z:" + path;
    for (char& c : windows)
        if (c == '/') c = separator;
    return windows;
}

// A drive letter, backslashes, forward slashes, both mixed, and a relative
// path: the Windows server lists the right folder for each, for either
// client, without --size.
TEST_F(WindowsClient, WindowsPathsWorkWithoutSize) {
    const std::string windows_serve = env_or_empty("IVADI_WINDOWS_SERVE");
    const std::string linux_client = env_or_empty("IVADI_CLIENT");
    if (windows_serve.empty() || linux_client.empty())
        GTEST_SKIP() << "IVADI_WINDOWS_SERVE and IVADI_CLIENT are not both set";
    e2e::TempTree tree;
    tree.make_dir("d");
    tree.make_dir("d/sub");
    tree.write_file("d/sub/a.txt", std::string("found by its Windows path\n"));
    const std::string linux_path = tree.path("d/sub/a.txt");
    const std::string backslashes = on_drive_z(linux_path, '\\');
    std::string mixed = on_drive_z(linux_path, '\\');
    mixed[mixed.rfind('\\')] = '/';
    const std::vector<std::string> paths = {backslashes, on_drive_z(linux_path, '/'), mixed,
                                            "z" + backslashes.substr(1), "d\\sub\\a.txt"};
    const std::vector<std::vector<std::string>> clients = {{linux_client}, {wine, windows_client}};
    for (const std::vector<std::string>& client : clients) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(client.back() + " get " + path);
            Session s = run_session(client, {"get", path}, {wine, windows_serve}, tree.root());
            EXPECT_EQ(s.status, 0) << s.err << s.server;
            EXPECT_EQ(s.out, "found by its Windows path\n");
        }
    }
}

// The Windows client's -o: a whole transfer replaces the file; a failed one
// leaves it, and no temporary file, behind.
TEST_F(WindowsClient, OutputFileIsReplacedOnlyBySuccess) {
    e2e::TempTree tree;
    tree.write_file("f", std::string("new content"));
    tree.make_dir("out");
    const std::string keep = tree.path("out/keep.txt");
    struct Case {
        std::string file;
        int status;
        std::string keep_holds;
    };
    for (const Case& c :
         {Case{tree.path("missing"), 1, "old content"}, Case{tree.path("f"), 0, "new content"}}) {
        SCOPED_TRACE(c.file);
        tree.write_file("out/keep.txt", std::string("old content"));
        Session s =
            run_session({wine, windows_client}, {"get", c.file, "-o", on_drive_z(keep, '\\')},
                        {env_or_empty("IVADI_SERVE")});
        EXPECT_EQ(s.status, c.status) << s.err << s.server;
        EXPECT_EQ(read_file(keep), c.keep_holds);
        e2e::ChildProcess list;
        ASSERT_TRUE(list.start({{"ls", "-A", tree.path("out")}, "", {}}));
        list.wait_exit();
        EXPECT_EQ(list.out(), "keep.txt\n") << "no temporary file is left";
    }
}

// The Windows client offers only the links it has, and a wrong command line
// is status 2 there too.
TEST_F(WindowsClient, OffersOnlyTcpLinks) {
    e2e::ChildProcess help, unix_link;
    ASSERT_TRUE(help.start({{wine, windows_client, "--help"}, "", {}}));
    EXPECT_EQ(help.wait_exit(TIMEOUT_MS), 0);
    EXPECT_NE(help.out().find("tcp:HOST:PORT"), std::string::npos) << help.out();
    EXPECT_EQ(help.out().find("unix:"), std::string::npos) << help.out();
    ASSERT_TRUE(
        unix_link.start({{wine, windows_client, "--link", "unix:/tmp/x", "probe"}, "", {}}));
    EXPECT_EQ(unix_link.wait_exit(TIMEOUT_MS), 2);
    EXPECT_NE(unix_link.err().find("unix: links are not available on Windows"), std::string::npos)
        << unix_link.err();
    e2e::ChildProcess serial;
    ASSERT_TRUE(serial.start({{wine, windows_client, "--link", "serial:COM1", "probe"}, "", {}}));
    EXPECT_EQ(serial.wait_exit(TIMEOUT_MS), 2);
    EXPECT_NE(serial.err().find("'serial:COM1' is not a link; use tcp:HOST:PORT\r\n"),
              std::string::npos)
        << serial.err();
}

} // namespace
