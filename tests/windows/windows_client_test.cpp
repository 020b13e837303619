// SPDX-License-Identifier: MIT
// The Windows ivadi-client under wine: it listens over Winsock, the native
// server connects to it, and a file's bytes reach its standard output
// unchanged (binary, so no "\n" becomes "\r\n" and no Ctrl-Z ends the data);
// its -o replaces a file only by a whole transfer. Both clients, the Linux one
// and the Windows one, find files by Windows paths on the Windows server.
//
// Environment (set by CMake): IVADI_WINDOWS_CLIENT (ivadi-client.exe),
// IVADI_WINE (the wine command), IVADI_SERVE (the native server),
// IVADI_WINDOWS_SERVE (ivadi-serve.exe), IVADI_CLIENT (the Linux client),
// IVADI_PRINT_ARGS (print_args.exe, which shows the arguments it was given).
#include "server_harness.h"
#include "temp_tree.h"
#include "wire_bytes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// A file named through the device namespace (\\.\Z:\...) is a file all
// the same: a whole transfer replaces it, as it would by its plain name,
// and leaves none of its old bytes behind.
TEST_F(WindowsClient, FilesNamedAsDevicesAreReplacedWhole) {
    e2e::TempTree tree;
    tree.write_file("f", std::string("new content"));
    tree.make_dir("out");
    struct Case {
        std::string name;
        bool exists;
    };
    for (const Case& c : {Case{"longer.bin", true}, Case{"new.bin", false}}) {
        SCOPED_TRACE(c.name);
        const std::string target = tree.path("out/" + c.name);
        if (c.exists) tree.write_file("out/" + c.name, std::string("old content that is longer"));
        Session s = run_session({wine, windows_client},
                                {"get", tree.path("f"), "-o", "\\\\.\\" + on_drive_z(target, '\\')},
                                {env_or_empty("IVADI_SERVE")});
        EXPECT_EQ(s.status, 0) << s.err << s.server;
        EXPECT_EQ(read_file(target), "new content");
        e2e::ChildProcess list;
        ASSERT_TRUE(list.start({{"ls", "-A", tree.path("out")}, "", {}}));
        list.wait_exit();
        EXPECT_EQ(list.out(), c.name + "\n") << "no temporary file is left";
        unlink(target.c_str());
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

// A TCP port on 127.0.0.1 that nothing listens on now.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Whether some process listens on the TCP port, from the kernel's table.
bool listened_on(uint16_t port, int timeout_ms) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        std::ifstream in("/proc/net/tcp");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 &&
                local.compare(local.size() - 5, 5, wanted) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// -o names a device (NUL, in any folder or as \\.\NUL, and CON on a
// console) as /dev/null is named on Linux: written as a stream, not
// replaced. What cannot be opened or made fails with the system's own
// reason, before any server is waited for.
TEST_F(WindowsClient, DevicesAreWrittenAsStreamsAndFailuresGiveTheSystemsReason) {
    e2e::TempTree tree;
    tree.write_file("f", std::string("hello\n"));
    for (const std::string& device :
         {std::string("NUL"), std::string("nul"), on_drive_z(tree.path("NUL"), '\\'),
          std::string("\\\\.\\NUL")}) {
        SCOPED_TRACE(device);
        Session s = run_session({wine, windows_client}, {"get", tree.path("f"), "-o", device},
                                {env_or_empty("IVADI_SERVE")});
        EXPECT_EQ(s.status, 0) << s.err << s.server;
        EXPECT_EQ(s.out, "");
    }

    // CON on a console: the pseudo-terminal of script(1).
    const uint16_t port = free_port();
    const std::string link = "tcp:127.0.0.1:" + std::to_string(port);
    e2e::ChildProcess console;
    ASSERT_TRUE(console.start({{"script", "-qec",
                                "exec '" + wine + "' '" + windows_client + "' --link " + link +
                                    " --timeout 45 get " + tree.path("f") + " -o CON",
                                "/dev/null"},
                               "",
                               {}}));
    ASSERT_TRUE(listened_on(port, TIMEOUT_MS)) << console.err();
    e2e::ChildProcess server;
    ASSERT_TRUE(server.start({{env_or_empty("IVADI_SERVE")}, "", {{"IVADI_LINK", link}}}));
    EXPECT_EQ(console.wait_exit(TIMEOUT_MS), 0) << e2e::printable(console.out());
    EXPECT_NE(console.out().find("hello"), std::string::npos) << e2e::printable(console.out());
    server.wait_exit(TIMEOUT_MS);

    struct Case {
        std::vector<std::string> args;
        std::string message; // the start of the one line on standard error
    };
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken_link = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string bad_name = on_drive_z(tree.path("a<b"), '\\');
    const Case cases[] = {
        {{"--link", "tcp:127.0.0.1:0", "get", "f", "-o", "CON"}, "cannot open CON: "},
        {{"--link", "tcp:127.0.0.1:0", "get", "f", "-o", bad_name},
         "cannot create " + bad_name + ": "},
        {{"--link", taken_link, "probe"}, "cannot listen on " + taken_link + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {wine, windows_client, "--timeout", "45"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        e2e::ChildProcess client;
        ASSERT_TRUE(client.start({argv, "", {}}));
        EXPECT_EQ(client.wait_exit(TIMEOUT_MS), 1);
        const std::string err = client.err();
        EXPECT_EQ(err.rfind("ivadi-client: " + c.message, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        for (const char* hidden :
             {"Input/output error", "No such file or directory", "No error", "Unknown error"})
            EXPECT_EQ(err.find(hidden), std::string::npos) << err;
        EXPECT_GT(err.size(), ("ivadi-client: " + c.message + "\r\n").size()) << "no reason";
    }
    close(taken);
}

// ls quotes each path for cmd: read back through cmd, each listed path gives
// a program exactly the name that it lists, blanks, &, ^, (, ), % and the
// like included (cmd's variables too: IVADI_SET is set). A name that cmd
// cannot be given (a '"', a control character) is shown in the form of a
// Unix shell, beginning with "'".
TEST_F(WindowsClient, LsPathsReadBackThroughCmd) {
    const std::string print_args = env_or_empty("IVADI_PRINT_ARGS");
    if (print_args.empty()) GTEST_SKIP() << "IVADI_PRINT_ARGS is not set";
    e2e::TempTree tree;
    tree.make_dir("d");
    const std::vector<std::string> readable = {
        "plain-name_1.txt",
        "a b",
        "a&b",
        "a^b",
        "(x)",
        "a|b<c>d",
        "50%off",
        "%IVADI_SET%",
        "x%IVADI_SET%y z",
        "%%",
        "lone%",
        "a b&c^d(e)%f",
        "semi;colon,eq=x",
        "!bang!",
        "it's",
        "$dollar",
        "@at",
        "#hash",
        "{brace}[sq]",
        "tail\\",
        "two tail\\\\",
        "back\\slash",
        "~tilde",
    };
    const std::set<std::string> unreadable = {"q\"uote", "new\nline", "tab\there"};
    for (const std::string& name : readable)
        tree.write_file("d/" + name, std::string());
    for (const std::string& name : unreadable)
        tree.write_file("d/" + name, std::string());

    Session s =
        run_session({wine, windows_client}, {"ls", tree.path("d")}, {env_or_empty("IVADI_SERVE")});
    ASSERT_EQ(s.status, 0) << s.err << s.server;
    std::string script = "set IVADI_SET=expanded\r\n", wanted;
    const std::string out = on_drive_z(tree.path("args.bin"), '\\');
    std::set<std::string> shown_unreadable;
    std::istringstream lines(s.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ASSERT_EQ(line.rfind("FILE 0 ", 0), 0u) << e2e::printable(line);
        std::string shown = line.substr(7);
        if (shown[0] == '\'') {
            shown_unreadable.insert(shown);
            continue;
        }
        script += on_drive_z(print_args, '\\') + " " + out + " " + shown + "\r\n";
    }
    EXPECT_EQ(shown_unreadable.size(), unreadable.size()) << e2e::printable(s.out);
    EXPECT_NE(s.out.find("FILE 0 " + tree.path("d/plain-name_1.txt") + "\r\n"), std::string::npos)
        << "shown as it is: " << e2e::printable(s.out);
    EXPECT_NE(s.out.find("FILE 0 \"" + tree.path("d/a b") + "\"\r\n"), std::string::npos)
        << "in double quotes: " << e2e::printable(s.out);
    tree.write_file("commands.txt", script);
    e2e::ChildProcess cmd;
    ASSERT_TRUE(
        cmd.start({{"sh", "-c", "exec \"$0\" cmd < \"$1\"", wine, tree.path("commands.txt")},
                   tree.root(),
                   {}}));
    EXPECT_EQ(cmd.wait_exit(TIMEOUT_MS), 0) << cmd.err();
    std::set<std::string> got, listed;
    std::string args = read_file(tree.path("args.bin"));
    for (size_t from = 0, end; (end = args.find('\0', from)) != std::string::npos; from = end + 1)
        got.insert(args.substr(from, end - from));
    for (const std::string& name : readable)
        listed.insert(tree.path("d/" + name));
    EXPECT_EQ(got, listed) << e2e::printable(script);
}

} // namespace
