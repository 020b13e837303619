// ivadi-client against the built server: its output, its range reads, and its
// clear failures (no server, a file it cannot size, a reply that breaks the
// protocol).
#include "e2e_fixture.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#ifndef IVADI_CLIENT_PATH
#error "IVADI_CLIENT_PATH must name the built client executable"
#endif

namespace e2e {
namespace {

struct ClientRun {
    int status = EXIT_TIMED_OUT;
    std::string out, err;
    int server_status = EXIT_TIMED_OUT;
};

bool wait_for_file(const std::string& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class Client : public E2e {
  protected:
    std::string socket_path() const { return tree.path("client.sock"); }

    // Starts ivadi-client with args after --link, and once it listens the
    // built server in the tree's root.
    ClientRun run(std::vector<std::string> args, bool with_server = true) {
        ChildProcess client, serve;
        std::vector<std::string> argv = {IVADI_CLIENT_PATH, "--link", "unix:" + socket_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        ClientRun result;
        EXPECT_TRUE(client.start({argv, tree.root(), {}}));
        if (with_server) {
            EXPECT_TRUE(wait_for_file(socket_path(), 10000)) << "the client never listened";
            EXPECT_TRUE(serve.start(
                {{IVADI_SERVE_PATH}, tree.root(), {{"IVADI_LINK", "unix:" + socket_path()}}}));
        }
        result.status = client.wait_exit();
        result.out = client.out();
        result.err = client.err();
        if (with_server) result.server_status = serve.wait_exit();
        return result;
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Client, ProbeReportsTheAcknowledge) {
    ClientRun r = run({"probe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ready: the server acknowledged with 25\n");
    EXPECT_EQ(r.server_status, 255) << "the server ends when the client hangs up";
    struct stat st;
    EXPECT_NE(stat(socket_path().c_str(), &st), 0) << "the socket file is removed";
}

TEST_F(Client, LsPrintsKindSizeAndFullPathPerEntry) {
    tree.make_dir("d");
    tree.write_file("d/a", std::string("abc"));
    tree.make_dir("d/b");
    ClientRun r = run({"ls", tree.path("d")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{"DIR " + std::to_string(tree.stat_size("d/b")) + " " +
                                            tree.path("d/b"),
                                        "FILE 3 " + tree.path("d/a")}));
}

TEST_F(Client, GetReadsTheWholeFileOrARange) {
    const Bytes content = pattern(150000);
    const std::string text(content.begin(), content.end());
    tree.make_dir("d");
    tree.write_file("d/f", content);
    tree.write_file("top", content);
    tree.write_file("empty", std::string());
    struct Case {
        std::vector<std::string> args;
        std::string wanted;
    };
    const Case cases[] = {
        {{"get", tree.path("d/f")}, text},
        {{"get", "top", "--request-size", "4096"}, text}, // relative: listed from "."
        {{"get", tree.path("d/f"), "--offset", "149990"}, text.substr(149990)},
        {{"get", tree.path("d/f"), "--offset", "10", "--size", "100", "--request-size", "7"},
         text.substr(10, 100)},
        {{"get", tree.path("d/f"), "--offset", "149999", "--size", "4"},
         text.substr(149999) + std::string(3, '\0')}, // past the end: 0 bytes
        {{"get", "empty"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        ClientRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == c.wanted) << r.out.size() << " bytes, not " << c.wanted.size();
    }
    std::vector<std::string> to_file = {"get", tree.path("d/f"), "-o", tree.path("copy")};
    ClientRun r = run(to_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(tree.path("copy")) == text);
}

// Each failure is a message on standard error and status 1, with no output
// file left behind.
TEST_F(Client, FailuresAreClearMessagesAndStatusOne) {
    tree.make_dir("d");
    tree.write_file("d/f", std::string("12345"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"get", tree.path("d/missing"), "-o", tree.path("out")},
         "cannot find the size of " + tree.path("d/missing")},
        {{"get", tree.path("d")}, tree.path("d") + " is a directory"},
        {{"get", tree.path("d/f"), "--offset", "6"}, "past the end"},
        {{"get", tree.path("d/nothing"), "--size", "4", "-o", tree.path("out")},
         "cannot open the file"},
        {{"ls", tree.path("d/f")}, "the server closed the link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ClientRun r = run([&] {
            std::vector<std::string> args = {"--timeout", "2"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return args;
        }());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("ivadi-client: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        struct stat st;
        EXPECT_NE(stat(tree.path("out").c_str(), &st), 0) << "no partial output file";
    }
}

TEST_F(Client, NoServerWithinTheTimeoutIsAFailure) {
    ClientRun r = run({"--timeout", "0.3", "probe"}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no server connected"), std::string::npos) << r.err;
}

TEST_F(Client, BadArgumentsAreRefused) {
    const std::string link = "unix:" + socket_path();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--link", "serial:/dev/x", "probe"},
             {"--link", "tcp:127.0.0.1:70000", "probe"},
             {"probe"},
             {"--link", link},
             {"--link", link, "get"},
             {"--link", link, "frobnicate"},
             {"--link", link, "--timeout", "-2", "probe"},
             {"--link", link, "get", "x", "--request-size", "0"},
             {"--link", link, "get", "x", "--offset", "-1"},
             {"--link", link, "get", "x", "--size", "4294967297"},
             {"--link", link, "get", "x", "--offset", "1", "--size", "4294967296"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        ChildProcess client;
        std::vector<std::string> argv = {IVADI_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(client.start({argv, tree.root(), {}}));
        int status = client.wait_exit();
        EXPECT_NE(status, 0);
        EXPECT_NE(status, EXIT_TIMED_OUT);
        EXPECT_NE(client.err(), "");
    }
}

// A peer that answers a probe with a wrong byte breaks the protocol.
TEST_F(Client, WrongAcknowledgeIsReportedAsSuch) {
    ChildProcess client;
    ASSERT_TRUE(client.start(
        {{IVADI_CLIENT_PATH, "--link", "unix:" + socket_path(), "--timeout", "5", "probe"},
         tree.root(),
         {}}));
    ASSERT_TRUE(wait_for_file(socket_path(), 10000));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    client_link::Connection fake(fd, true);
    uint8_t command = 0;
    ASSERT_TRUE(fake.read_exact(&command, 1).ok());
    EXPECT_EQ(command, CMD_READY);
    const uint8_t wrong = 0x26;
    ASSERT_TRUE(fake.write_exact(&wrong, 1).ok());
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_NE(client.err().find("expected the acknowledge byte 25, got 26"), std::string::npos)
        << client.err();
}

} // namespace
} // namespace e2e
