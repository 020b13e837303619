// SPDX-License-Identifier: MIT
// ivadi-client against the built server: its output, its range reads (files
// past 2 and 4 GiB too), its output file that only a checked transfer
// replaces, its progress line on a terminal, and its clear failures (no
// server, a file it cannot size, a reply that breaks the protocol, a socket
// in use, a wrong command line).
#include "client_texts.h"
#include "e2e_fixture.h"
#include "sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// A unix socket that a test makes itself: listening (live) or bound and
// closed again, which leaves its file behind (stale).
void make_socket_at(const std::string& path, bool listening, int& fd) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        ASSERT_EQ(listen(fd, 4), 0);
    } else {
        close(fd);
        fd = -1;
    }
}

// Connects to a client's socket as the server would, for tests that play a
// server which misbehaves.
client_side::Connection connect_as_server(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    client_side::Connection link(fd, true);
    link.set_timeout_ms(10000);
    return link;
}

// A server played by the test, which answers every command as the protocol
// says, with the faults asked for. It lists the same entries for any
// directory (each a file of content's size) and serves content under any
// name; it ends when the client hangs up.
struct FakeServer {
    std::vector<std::string> listing;
    Bytes content;
    size_t repeat_byte_at = SIZE_MAX; // the first reply sends this byte twice
    size_t stall_after = SIZE_MAX;    // the first reply stops after so many bytes
    int pause_before_second_reply_ms = 0;
};

// The reply to a request: content's bytes, 0 past its end, with the faults
// of the first reply.
Bytes reply_to(const FakeServer& fake, uint32_t offset, uint32_t size, bool first) {
    Bytes reply(size, 0);
    if (offset < fake.content.size())
        std::copy_n(fake.content.begin() + offset,
                    std::min<size_t>(size, fake.content.size() - offset), reply.begin());
    if (first && fake.repeat_byte_at < reply.size())
        reply.insert(reply.begin() + static_cast<long>(fake.repeat_byte_at),
                     reply[fake.repeat_byte_at]);
    if (first && fake.stall_after < reply.size()) reply.resize(fake.stall_after);
    return reply;
}

void play_fake_server(const std::string& socket_path, const FakeServer& fake) {
    if (!wait_for_file(socket_path, 10000)) return;
    client_side::Connection server = connect_as_server(socket_path);
    const uint8_t ack = ANS_READY;
    Bytes field(PATH_FIELD_SIZE);
    size_t next_entry = 0, replies = 0;
    for (uint8_t command = 0; server.read_exact(&command, 1).ok();) {
        if (command < CMD_READY || command > CMD_LOCK_FILE) continue;
        if (!server.write_exact(&ack, 1).ok()) return;
        if (command == CMD_OPEN_PATH) {
            next_entry = 0;
            server.read_exact(field.data(), PATH_FIELD_SIZE);
        } else if (command == CMD_SERVE_FILE) {
            server.read_exact(field.data(), NAME_FIELD_SIZE);
        } else if (command == CMD_READ_ENTRY) {
            file_entry record{};
            if (next_entry < fake.listing.size()) {
                const std::string& path = fake.listing[next_entry++];
                std::copy(path.begin(), path.end(), record.path);
                put_le32(record.size, static_cast<uint32_t>(fake.content.size()));
            }
            server.write_exact(&record, sizeof record);
        } else if (command == CMD_LOCK_FILE) {
            for (read_request request{}; server.read_exact(&request, sizeof request).ok();) {
                uint32_t size = get_le32(request.size);
                if (size == 0) break;
                if (replies == 1)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(fake.pause_before_second_reply_ms));
                Bytes reply = reply_to(fake, get_le32(request.offset), size, replies++ == 0);
                server.write_exact(reply.data(), reply.size());
                if (reply.size() < size) // stalled: silent until the client hangs up
                    while (server.read_exact(&command, 1).ok()) {
                    }
            }
        }
    }
}

class Client : public E2e {
  protected:
    // The build's own client against the build's own server: a run of the
    // suite against another server (IVADI_TEST_SERVER) would only repeat it.
    void SetUp() override {
        if (foreign_server())
            GTEST_SKIP() << "the build's own client and server (IVADI_TEST_SERVER is set)";
    }

    std::string socket_path() const { return tree.path("client.sock"); }

    std::vector<std::string> client_argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {IVADI_CLIENT_PATH, "--link", "unix:" + socket_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Starts the built server in the tree's root once the client listens.
    void start_server(ChildProcess& serve) {
        EXPECT_TRUE(wait_for_file(socket_path(), 10000)) << "the client never listened";
        EXPECT_TRUE(serve.start(
            {{IVADI_SERVE_PATH}, tree.root(), {{"IVADI_LINK", "unix:" + socket_path()}}}));
    }

    // Starts ivadi-client with args after --link, and once it listens the
    // built server in the tree's root.
    ClientRun run(std::vector<std::string> args, bool with_server = true) {
        ChildProcess client, serve;
        ClientRun result;
        EXPECT_TRUE(client.start({client_argv(args), tree.root(), {}}));
        if (with_server) start_server(serve);
        result.status = client.wait_exit(60000);
        result.out = client.out();
        result.err = client.err();
        if (with_server) result.server_status = serve.wait_exit();
        return result;
    }

    // As run, against a server played by the test.
    ClientRun run_against(const FakeServer& fake, std::vector<std::string> args) {
        std::thread server([&] { play_fake_server(socket_path(), fake); });
        ClientRun result = run(std::move(args), false);
        server.join();
        return result;
    }

    // As run_against (or with no server when fake is null), with the client
    // started by a bash script, in which "$CLIENT" is the client and "$LINK"
    // its --link.
    ClientRun run_script(const FakeServer* fake, const std::string& script) {
        std::thread server([&] {
            if (fake != nullptr) play_fake_server(socket_path(), *fake);
        });
        ChildProcess client;
        ClientRun result;
        EXPECT_TRUE(
            client.start({{"bash", "-c", "set -o pipefail; " + script},
                          tree.root(),
                          {{"CLIENT", IVADI_CLIENT_PATH}, {"LINK", "unix:" + socket_path()}}}));
        result.status = client.wait_exit(20000);
        result.out = client.out();
        result.err = client.err();
        server.join();
        return result;
    }

    // As run, with the client's standard error (and, when asked, its
    // standard output) on a pseudo-terminal.
    ClientRun run_on_terminal(std::vector<std::string> args, bool stdout_on_terminal,
                              bool with_server = true) {
        ClientRun result;
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
        std::string slave_name = ptsname(master);
        std::vector<std::string> argv = client_argv(args);
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(stdout_on_terminal ? slave : null_fd, 1);
            dup2(slave, 2);
            if (chdir(tree.root().c_str()) != 0) _exit(127);
            std::vector<char*> c_argv;
            for (std::string& arg : argv)
                c_argv.push_back(&arg[0]);
            c_argv.push_back(nullptr);
            execv(c_argv[0], c_argv.data());
            _exit(127);
        }
        ChildProcess serve;
        if (with_server) start_server(serve);
        // The terminal reads EIO once the client, its only user, has gone.
        char buffer[4096];
        for (;;) {
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0)
                result.err.append(buffer, static_cast<size_t>(got));
            else if (!(got < 0 && errno == EINTR))
                break;
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (with_server) result.server_status = serve.wait_exit();
        return result;
    }

    // Every name in the tree's folder, sorted: shows a temporary file left
    // behind.
    std::vector<std::string> names_in(const std::string& relative) const {
        std::vector<std::string> names;
        DIR* dir = opendir(tree.path(relative).c_str());
        for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;)
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        if (dir != nullptr) closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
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
        {{"ls", tree.path("d/f")},
         "ivadi-client: the server closed the link while listing " + tree.path("d/f") +
             ": that usually means it could not list " + tree.path("d/f") + " (see its log)\n"},
        // A Windows reading of the name finds d/f; a Linux server cannot open "d\f".
        {{"get", "d\\f"}, "(the server sends no data while it cannot open the file)"},
        {{"get", tree.path("d/f") + "/x"},
         "the server closed the link while listing " + tree.path("d/f") + ": "},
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

// Waiting for a server is said on a terminal only; a failure names the
// socket the user gave, never the temporary name it is made under.
TEST_F(Client, NoServerWithinTheTimeoutIsAFailure) {
    ClientRun r = run({"--timeout", "0.3", "probe"}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ivadi-client: no server connected to unix:" + socket_path() + " within 0.3 s\n");
    ClientRun shown = run_on_terminal({"--timeout", "0.3", "probe"}, false, false);
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err.rfind(
                  "ivadi-client: waiting for the server on unix:" + socket_path() + "\r\n", 0),
              0u)
        << printable(shown.err);

    const std::string nowhere = tree.path("nowhere/s.sock");
    ChildProcess client;
    ASSERT_TRUE(client.start({{IVADI_CLIENT_PATH, "--link", "unix:" + nowhere, "probe"}, "", {}}));
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_EQ(client.err(),
              "ivadi-client: cannot listen on " + nowhere + ": No such file or directory\n");
}

// A wrong command line is status 2 and a first line that says what is wrong,
// before any server is waited for.
TEST_F(Client, UsageErrorsAreStatusTwoWithTheirReason) {
    const std::string link = "unix:" + socket_path();
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"--link", "serial:/dev/x", "probe"},
         "ivadi-client: 'serial:/dev/x' is not a link; use unix:PATH or tcp:HOST:PORT"},
        {{"--link", "tcp:127.0.0.1:70000", "probe"}, "tcp: needs HOST:PORT"},
        {{"probe"}, "ivadi-client: --link is required: unix:PATH or tcp:HOST:PORT"},
        {{"--link", link}, "ivadi-client: a subcommand is needed: probe, ls or get"},
        {{"--link", link, "frobnicate"},
         "ivadi-client: unknown subcommand 'frobnicate': use probe, ls or get"},
        {{"--link", link, "get"}, "ivadi-client: FILE is required"},
        {{"--link", link, "ls", "a", "b"}, "unexpected argument 'b'"},
        {{"--link", link, "--timeout", "-2", "probe"},
         "ivadi-client: --timeout: not a number of seconds above 0"},
        {{"--link", link, "--timeout", "0", "probe"},
         "ivadi-client: --timeout: not a number of seconds above 0 and at most 86400: 0"},
        {{"--link", link, "get", "x", "--request-size", "0"}, "ivadi-client: --request-size"},
        {{"--link", link, "get", "x", "--offset", "-1"}, "--offset: not a whole number: -1"},
        {{"--link", link, "get", "x", "--offset", "4294967296"},
         "--offset: 4294967296 is more than 4294967295"},
        {{"--link", link, "get", "x", "--size", "8589934591"},
         "--size: 8589934591 is more than 8589934590"},
        {{"--link", link, "get", "x", "--offset", "1", "--size", "8589934590"},
         "ivadi-client: the range ends past byte 8589934590, the furthest that a request"},
        {{"--link", link, "get", "x", "--bogus"}, "ivadi-client: unexpected argument '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ChildProcess client;
        std::vector<std::string> argv = {IVADI_CLIENT_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(client.start({argv, tree.root(), {}}));
        EXPECT_EQ(client.wait_exit(), 2);
        std::string err = client.err();
        std::string first_line = err.substr(0, err.find('\n'));
        EXPECT_NE(first_line.find(c.first_line), std::string::npos) << err;
        EXPECT_EQ(client.out(), "");
    }
}

TEST_F(Client, VersionAndHelpNeedNoLink) {
    for (const char* flag : {"--version", "-V"}) {
        ChildProcess version;
        ASSERT_TRUE(version.start({{IVADI_CLIENT_PATH, flag}, tree.root(), {}}));
        EXPECT_EQ(version.wait_exit(), 0);
        EXPECT_EQ(version.out(), "ivadi-client " IVADI_VERSION "\n") << flag;
    }
    ChildProcess help, get_help;
    ASSERT_TRUE(help.start({{IVADI_CLIENT_PATH, "--help"}, tree.root(), {}}));
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_NE(help.out().find("unix:PATH or tcp:HOST:PORT"), std::string::npos) << help.out();
    ASSERT_TRUE(get_help.start({{IVADI_CLIENT_PATH, "get", "--help"}, tree.root(), {}}));
    EXPECT_EQ(get_help.wait_exit(), 0);
    EXPECT_NE(get_help.out().find("-q,--quiet"), std::string::npos) << get_help.out();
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
    client_side::Connection fake(fd, true);
    uint8_t command = 0;
    ASSERT_TRUE(fake.read_exact(&command, 1).ok());
    EXPECT_EQ(command, CMD_READY);
    const uint8_t wrong = 0x26;
    ASSERT_TRUE(fake.write_exact(&wrong, 1).ok());
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_NE(client.err().find("expected the acknowledge byte 25, got 26"), std::string::npos)
        << client.err();
}

// What a server that misbehaves gets from the client: a clear failure, with
// no output file, rather than a wrong file; and names that cannot forge a
// line of the listing or reach the terminal.
TEST_F(Client, MisbehavingServerIsCaught) {
    const std::string ends_in_ack = "its last byte is %"; // the acknowledge byte, 0x25
    const Bytes in_step(ends_in_ack.begin(), ends_in_ack.end());
    const std::string size = std::to_string(in_step.size());
    const std::vector<std::string> names = {
        "/d/a\nFILE 999 /etc/shadow",
        "/d/\x1b]0;owned\x07",
        "/d/it's",
        "/d/\xc2\x9b"
        "2J",
        "/d/\xff.bin",
        "/d/\xe2\x80\xae"
        "txt.exe",
        "/d/caf\xc3\xa9 C:\\x y",
    };
    const std::string listed = "FILE 18 '/d/a'$'\\n''FILE 999 /etc/shadow'\n"
                               "FILE 18 '/d/'$'\\033'']0;owned'$'\\a'\n"
                               "FILE 18 '/d/it'\\''s'\n"
                               "FILE 18 '/d/'$'\\302\\233''2J'\n"
                               "FILE 18 '/d/'$'\\377''.bin'\n"
                               "FILE 18 '/d/'$'\\342\\200\\256''txt.exe'\n"
                               "FILE 18 '/d/caf\xc3\xa9 C:\\x y'\n";
    struct Case {
        std::string what;
        FakeServer fake;
        std::vector<std::string> args;
        int status;
        std::string out, err_has, err_lacks;
    };
    const Case cases[] = {
        {"a byte repeated in the first reply, and the file's last byte is 25",
         {{}, in_step, 3},
         {"get", "f", "--size", size, "--request-size", "4", "-o", tree.path("out")},
         1,
         "",
         "after the transfer: closing probe: the server sent more than its acknowledge (25 25), "
         "so it is out of step",
         ""},
        {"half of a reply, then silence",
         {{}, pattern(1000), SIZE_MAX, 500},
         {"--timeout", "0.5", "get", "f", "--size", "1000", "-o", tree.path("out")},
         1,
         "",
         "no byte from the server for 0.5 s (500 of 1000 bytes received)",
         "cannot open the file"},
        {"names with control bytes", {names, in_step}, {"ls", "/d"}, 0, listed, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun r = run_against(c.fake, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(printable(r.out), printable(c.out));
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        if (!c.err_lacks.empty()) {
            EXPECT_EQ(r.err.find(c.err_lacks), std::string::npos) << r.err;
        }
        EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "no output file";
    }
}

// -o follows a symbolic link, to a file that need not exist yet, refuses
// links that loop, and takes a name as long as a folder holds.
TEST_F(Client, OutputTargetsFollowLinksAndFitLongNames) {
    const std::string content = "the content";
    tree.make_dir("sub");
    ASSERT_EQ(symlink(tree.path("new-a").c_str(), tree.path("to-a").c_str()), 0);
    ASSERT_EQ(symlink("to-b2", tree.path("to-b").c_str()), 0); // relative, in two steps
    ASSERT_EQ(symlink("sub/new-b", tree.path("to-b2").c_str()), 0);
    ASSERT_EQ(symlink("loop-2", tree.path("loop-1").c_str()), 0);
    ASSERT_EQ(symlink("loop-1", tree.path("loop-2").c_str()), 0);
    ASSERT_EQ(symlink("self", tree.path("self").c_str()), 0);
    struct Case {
        std::string target, written; // written "" when the target is refused
    };
    const Case cases[] = {
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(242, 'm'), std::string(242, 'm')},
        {"to-a", "new-a"},
        {"to-b", "sub/new-b"},
        {"loop-1", ""},
        {"self", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 20));
        std::vector<std::string> args = {
            "get", "f", "--size", std::to_string(content.size()), "-o", tree.path(c.target)};
        FakeServer fake;
        fake.content.assign(content.begin(), content.end());
        ClientRun r = c.written.empty() ? run(args, false) : run_against(fake, args);
        if (c.written.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ivadi-client: cannot create " + tree.path(c.target) +
                                 ": its symbolic links form a loop\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(tree.path(c.written)), content);
        }
        for (const std::string& name : names_in(""))
            EXPECT_EQ(name.find(".ivadi-"), std::string::npos) << "left behind: " << name;
    }
    struct stat st;
    EXPECT_TRUE(lstat(tree.path("to-a").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "a link";
}

// Ctrl-C, SIGTERM and SIGHUP while the client waits for a server remove the
// socket file it made, and it ends as the signal ends it.
TEST_F(Client, InterruptWhileWaitingRemovesTheSocketFile) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        ChildProcess client;
        ASSERT_TRUE(client.start({client_argv({"probe"}), tree.root(), {}}));
        ASSERT_TRUE(wait_for_file(socket_path(), 10000));
        ASSERT_EQ(kill(client.pid(), signal_number), 0);
        EXPECT_EQ(client.wait_exit(), 128 + signal_number);
        struct stat st;
        EXPECT_NE(lstat(socket_path().c_str(), &st), 0) << "the socket file is left";
        EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "its claim is left";
    }
}

// -o writes where its target leads, as a shell command would: a descriptor
// the shell set up is written as it stands (appended to, at its offset, into
// a pipe); only '/' separates names; a chain of as many links as the kernel
// follows is followed; a FIFO that nobody reads fails in time.
TEST_F(Client, OutputTargetsAreWrittenWhereTheyLead) {
    const std::string content = "the content";
    const std::string get = "\"$CLIENT\" --link \"$LINK\" --timeout 5 get f --size 11 ";
    tree.write_file("log.txt", std::string("earlier\n"));
    tree.write_file("rw.txt", std::string("0123456789ABCDEFGHIJ"));
    tree.write_file("rw2.txt", std::string("0123456789ABCDEFGHIJ"));
    ASSERT_EQ(symlink("target", tree.path("a\\b").c_str()), 0);
    const std::string long_name = std::string(245, 'L') + "\\tail";
    for (int links : {40, 41}) {
        const std::string chain = "chain" + std::to_string(links) + "-";
        for (int i = 1; i <= links; ++i) {
            std::string next =
                i == links ? "end" + std::to_string(links) : chain + std::to_string(i + 1);
            ASSERT_EQ(symlink(next.c_str(), tree.path(chain + std::to_string(i)).c_str()), 0);
        }
    }
    ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string what, script;
        std::string file, holds; // file "" when the client fails
        std::string error;
    };
    const Case cases[] = {
        {"/dev/stdout appended", get + "-o /dev/stdout >> log.txt", "log.txt",
         "earlier\nthe content", ""},
        {"/dev/stdout piped", get + "-o /dev/stdout | cat > piped.txt", "piped.txt", content, ""},
        {"/proc/self/fd/1 read and written", get + "-o /proc/self/fd/1 1<>rw.txt", "rw.txt",
         "the contentBCDEFGHIJ", ""},
        {"/dev/fd/3 at its offset",
         "exec 3<>rw2.txt; read -r -N 5 skipped <&3; " + get + "-o /dev/fd/3", "rw2.txt",
         "01234the contentGHIJ", ""},
        {"a link named a\\b", get + "-o 'a\\b'", "target", content, ""},
        {"a long name holding a \\", get + "-o '" + long_name + "'", long_name, content, ""},
        {"40 links", get + "-o chain40-1", "end40", content, ""},
        {"41 links", get + "-o chain41-1", "", "",
         "ivadi-client: cannot create chain41-1: its symbolic links form a loop\n"},
        {"a FIFO with a reader", "cat fifo > from-fifo.txt & " + get + "-o fifo && wait",
         "from-fifo.txt", content, ""},
        {"a FIFO with no reader", "\"$CLIENT\" --link \"$LINK\" --timeout 0.5 get f -o fifo", "",
         "", "ivadi-client: cannot open fifo: no program opened it for reading within 0.5 s\n"},
    };
    FakeServer fake;
    fake.content.assign(content.begin(), content.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun r = run_script(c.file.empty() ? nullptr : &fake, c.script);
        if (c.file.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.error);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(tree.path(c.file)), c.holds);
        }
    }
    std::vector<std::string> names = names_in("");
    EXPECT_EQ(std::count(names.begin(), names.end(), "a\\target"), 0);
    for (const std::string& name : names)
        EXPECT_EQ(name.find(".ivadi-"), std::string::npos) << "left behind: " << name;
    // What the kernel itself makes of the two chains.
    int followed = open(tree.path("chain40-1").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(followed, 0);
    if (followed >= 0) close(followed);
    EXPECT_LT(open(tree.path("chain41-1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
    EXPECT_EQ(errno, ELOOP);
}

// The client removes the socket file it made, and nothing else: not a socket
// that another program has put in its place meanwhile (on SIGTERM, on SIGINT,
// on the time-out), nor a file at a name it might have used on the way.
TEST_F(Client, OnlyItsOwnSocketFileIsRemoved) {
    struct Case {
        std::string what;
        int signal_number; // 0: the time-out ends the client
        bool replaced;     // another program's socket is put in place of the client's
    };
    const Case cases[] = {
        {"replaced, then SIGTERM", SIGTERM, true},
        {"replaced, then SIGINT", SIGINT, true},
        {"replaced, then the time-out", 0, true},
        {"a file at PATH.PID.tmp, then the time-out", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shell's own pid is the client's once it execs.
        ChildProcess client;
        ASSERT_TRUE(client.start(
            {{"bash", "-c",
              "printf keep > \"$SOCK.$$.tmp\"; exec \"$CLIENT\" --link \"unix:$SOCK\" --timeout " +
                  std::string(c.signal_number == 0 ? "1" : "30") + " probe"},
             tree.root(),
             {{"CLIENT", IVADI_CLIENT_PATH}, {"SOCK", socket_path()}}}));
        const std::string planted = socket_path() + "." + std::to_string(client.pid()) + ".tmp";
        ASSERT_TRUE(wait_for_file(socket_path(), 10000));
        int other = -1;
        struct stat placed {};
        if (c.replaced) {
            ASSERT_EQ(unlink(socket_path().c_str()), 0);
            make_socket_at(socket_path(), true, other);
            ASSERT_EQ(lstat(socket_path().c_str(), &placed), 0);
        }
        if (c.signal_number != 0) {
            ASSERT_EQ(kill(client.pid(), c.signal_number), 0);
        }
        EXPECT_EQ(client.wait_exit(), c.signal_number == 0 ? 1 : 128 + c.signal_number);
        struct stat now {};
        if (c.replaced) {
            EXPECT_EQ(lstat(socket_path().c_str(), &now), 0) << "the other program's socket went";
            EXPECT_EQ(now.st_ino, placed.st_ino);
        } else {
            EXPECT_NE(lstat(socket_path().c_str(), &now), 0) << "its own socket is left";
        }
        EXPECT_EQ(read_file(planted), "keep");
        if (other >= 0) close(other);
        unlink(socket_path().c_str());
        unlink(planted.c_str());
        EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "nothing left behind";
    }
}

// Every line of ls, read back by bash, gives the exact bytes of its name and
// runs nothing, whatever the name holds.
TEST_F(Client, LsNamesReadBackByBashAreTheirExactBytes) {
    std::vector<std::string> names = {
        "$(id>pwned)",
        "`id>pwned`",
        "a b",
        "x;echo hi>pwned",
        "new\nline",
        "it's",
        "\"q\"",
        "back\\slash",
        "tab\there",
        "\xff\xfe",
        "caf\xc3\xa9",
        "~root",
        "*",
        "?",
        "[ab]",
        "a{b,c}",
        "{a,b}",
        "$HOME",
        "${x}",
        "!x",
        "#c",
        "a=b",
        "a|b",
        "a&b",
        "<in",
        ">out",
        "(x)",
        "a^b",
        "-n",
        "'",
        "''",
        "\\'",
        "$'\\n'",
        "\x1b[31m",
        "\xe2\x80\xae"
        "txt",
        "a%+,-.:@_z",
        "\xc3",
        "\x7f",
        " ",
        "\n",
    };
    std::mt19937 random(2026);
    for (int i = 0; i < 1500; ++i) {
        std::string name(1 + random() % 12, ' ');
        for (char& c : name)
            c = static_cast<char>(1 + random() % 255);
        names.push_back(name);
    }
    FakeServer fake;
    const std::string content = "%"; // ends in step
    fake.content.assign(content.begin(), content.end());
    for (const std::string& name : names)
        fake.listing.push_back("/d/" + name);
    ClientRun r = run_against(fake, {"ls", "/d"});
    ASSERT_EQ(r.status, 0) << r.err;

    tree.make_dir("readback");
    tree.write_file("readback/existing", std::string()); // what a glob would find
    std::string script, wanted;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind("FILE 1 ", 0), 0u) << line;
        script += "printf '%s\\0' " + line.substr(7) + "\n";
    }
    for (const std::string& name : fake.listing)
        wanted += name + '\0';
    tree.write_file("readback.sh", script);
    ChildProcess bash;
    ASSERT_TRUE(bash.start({{"bash", tree.path("readback.sh")}, tree.path("readback"), {}}));
    EXPECT_EQ(bash.wait_exit(), 0) << bash.err();
    EXPECT_EQ(bash.err(), "");
    const std::string got = bash.out();
    EXPECT_TRUE(got == wanted)
        << "first difference at byte "
        << std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end()).first - got.begin()
        << ": " << printable(got.substr(0, 2000));
    EXPECT_EQ(names_in("readback"), std::vector<std::string>{"existing"}) << "something ran";
}

// Sparse files past 2 and 4 GiB, with a few marked bytes where ranges start
// and end. Their listing shows the largest size a record holds, so only
// --size reaches their true end; every range the requests can address is
// fetched exactly, including one whose last request runs past 4 GiB.
TEST_F(Client, LargeFilesNeedSizeAndEveryAddressableRangeIsFetched) {
    const uint64_t GiB = uint64_t{1} << 30;
    const std::string marks = "ABCDEFGHIJKL";
    struct Marked {
        std::string name;
        uint64_t size;
        std::vector<uint64_t> at; // each place gets marks
    };
    const Marked files[] = {
        {"cap-1", 2147483646, {2147483640}}, // listed exactly: 1 byte less than the cap
        {"cap", 2147483647, {2147483640}},   // the cap itself: where it ends is unknown
        {"three", 3 * GiB, {3 * GiB - 4}},
        {"five", 5 * GiB, {4 * GiB - 6}},
    };
    for (const Marked& f : files) {
        int fd = open(tree.path(f.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(f.size)), 0);
        for (uint64_t at : f.at)
            ASSERT_EQ(pwrite(fd, marks.data(), std::min<uint64_t>(marks.size(), f.size - at),
                             static_cast<off_t>(at)),
                      static_cast<ssize_t>(std::min<uint64_t>(marks.size(), f.size - at)));
        close(fd);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string wanted; // the bytes, or a part of the message
    };
    const std::string size_hint = "where it ends is not known: give --size";
    const Case cases[] = {
        {{"get", "cap-1", "--offset", "2147483640"}, 0, "ABCDEF"},
        {{"get", "cap", "--offset", "2147483640"}, 1, size_hint},
        {{"get", "cap", "--offset", "2147483640", "--size", "7"}, 0, "ABCDEFG"},
        {{"get", "three"}, 1, "three is listed with 2147483647 bytes, the largest size"},
        {{"get", "three", "--offset", "3221225468"}, 1, size_hint},
        {{"get", "three", "--offset", "3221225468", "--size", "4"}, 0, "ABCD"},
        {{"get", "five", "--offset", "4294967290", "--size", "12", "--request-size", "5"},
         0,
         "ABCDEFGHIJKL"}, // across 4 GiB: the last request starts at 4294967295
        {{"get", "five", "--offset", "4294967295", "--size", "7"}, 0, "FGHIJKL"},
        {{"get", "five", "--offset", "4294967295", "--size", "8", "--request-size", "1"},
         0,
         std::string("FGHIJKL") + '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", tree.path("out")});
        ClientRun r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            std::string got = read_file(tree.path("out"));
            EXPECT_TRUE(got == c.wanted) << got.size() << " bytes, not " << c.wanted.size();
        } else {
            EXPECT_NE(r.err.find(c.wanted), std::string::npos) << r.err;
            struct stat st;
            EXPECT_NE(stat(tree.path("out").c_str(), &st), 0) << "no output file";
        }
        unlink(tree.path("out").c_str());
    }
}

// How a file's path is split into the directory to list and the name by
// which that listing holds it: '/' everywhere, '\' too in a Windows path.
TEST(ClientPaths, ListingOfParentSplitsLinuxAndWindowsPaths) {
    struct Case {
        std::string file, parent, listed_as; // parent "" when it is no file
    };
    const Case cases[] = {
        {"a/b", "a", "a/b"},
        {"b", ".", "./b"},
        {"/b", "/", "//b"},
        {"//b", "/", "//b"},
        {"a//b", "a/", "a//b"},
        {"/srv/a\\b", "/srv", "/srv/a\\b"}, // a Linux name may hold a backslash
        {"a\\b", ".", "./a\\b"},
        {"\\b", ".", "./\\b"},
        {"a:b", ".", "./a:b"},
        {"1:\\b", ".", "./1:\\b"},
        {"C:\\data\\a.txt", "C:\\data", "C:\\data/a.txt"},
        {"C:/data/a.txt", "C:/data", "C:/data/a.txt"},
        {"c:\\data/sub\\a.txt", "c:\\data/sub", "c:\\data/sub/a.txt"},
        {"Z:/tmp\\a.txt", "Z:/tmp", "Z:/tmp/a.txt"},
        {"C:\\a.txt", "C:\\", "C:\\/a.txt"},
        {"C:/a.txt", "C:/", "C://a.txt"},
        {"\\\\host\\share\\d\\a.txt", "\\\\host\\share\\d", "\\\\host\\share\\d/a.txt"},
        {"\\\\host\\share\\a.txt", "\\\\host\\share\\", "\\\\host\\share\\/a.txt"},
        {"", "", ""},
        {"a/", "", ""},
        {"/", "", ""},
        {"C:\\", "", ""},
        {"C:\\data\\", "", ""},
        {"\\\\host\\share", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string parent, listed_as;
        client_side::Status status = client_side::listing_of_parent(c.file, parent, listed_as);
        EXPECT_EQ(status.ok(), !c.parent.empty()) << status.error;
        if (!status) continue;
        EXPECT_EQ(parent, c.parent);
        EXPECT_EQ(listed_as, c.listed_as);
    }
}

// The requests of a fetch: request-size pieces, and from the last offset a
// request names, one request for the rest.
TEST(ClientRanges, RequestsNeverStartPastTheLastOffset) {
    using client_side::check_range;
    using client_side::next_request_size;
    const uint64_t LAST = 0xFFFFFFFFu;
    EXPECT_EQ(next_request_size(0, 100, 64), 64u);
    EXPECT_EQ(next_request_size(0, 10, 64), 10u);
    EXPECT_EQ(next_request_size(LAST - 10, 100, 64), 10u);
    EXPECT_EQ(next_request_size(LAST - 10, 5, 64), 5u);
    EXPECT_EQ(next_request_size(LAST, 100, 64), 100u);
    EXPECT_EQ(next_request_size(LAST, LAST, 64), LAST);
    EXPECT_TRUE(check_range(LAST, LAST).ok());
    EXPECT_FALSE(check_range(LAST, LAST + 1).ok());
    EXPECT_TRUE(check_range(0, 2 * LAST).ok());
    EXPECT_FALSE(check_range(0, 2 * LAST + 1).ok());
    EXPECT_TRUE(check_range(LAST, 0).ok());
    EXPECT_FALSE(check_range(LAST + 1, 0).ok());
}

// HOST:PORT as the client and the adapter library's tcp transport both read it: the
// port after the last colon, 0 to 65535, and a host before it.
TEST(HostPort, SplitAtTheLastColonWithAPortOfUpTo65535) {
    using ivadi_sockets::HostPortFault;
    struct Case {
        std::string text;
        HostPortFault fault;
        std::string host;
        uint16_t port;
    };
    const Case cases[] = {
        {"h:0", HostPortFault::none, "h", 0},
        {"h:1", HostPortFault::none, "h", 1},
        {"h:65534", HostPortFault::none, "h", 65534},
        {"h:65535", HostPortFault::none, "h", 65535},
        {"h:65536", HostPortFault::port_out_of_range, "", 0},
        {"h:70000", HostPortFault::port_out_of_range, "", 0},      // would wrap to 4464
        {"h:4294967376", HostPortFault::port_out_of_range, "", 0}, // would wrap to 80
        {"h:00080", HostPortFault::none, "h", 80},
        {"127.0.0.1:7000", HostPortFault::none, "127.0.0.1", 7000},
        {"[::1]:80", HostPortFault::none, "::1", 80},
        {"::1:80", HostPortFault::none, "::1", 80},
        {"a:b:7", HostPortFault::none, "a:b", 7},
        {"[x:7", HostPortFault::none, "[x", 7},
        {"h:", HostPortFault::no_port, "", 0},
        {"h", HostPortFault::no_port, "", 0},
        {"", HostPortFault::no_port, "", 0},
        {"[::1]", HostPortFault::no_port, "", 0},
        {"h:-1", HostPortFault::no_port, "", 0},
        {"h:+80", HostPortFault::no_port, "", 0},
        {"h: 80", HostPortFault::no_port, "", 0},
        {"h:80x", HostPortFault::no_port, "", 0},
        {":80", HostPortFault::no_host, "", 0},
        {"[]:80", HostPortFault::no_host, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ivadi_sockets::HostPort split;
        EXPECT_EQ(ivadi_sockets::split_host_port(c.text, split), c.fault);
        EXPECT_EQ(split.host, c.host);
        EXPECT_EQ(split.port, c.port);
    }
}

// A Linux name that holds a backslash is a name, not a path of two.
TEST_F(Client, GetFindsALinuxNameWithABackslash) {
    tree.make_dir("d");
    tree.write_file("d/a\\b.txt", std::string("back slash"));
    ClientRun r = run({"get", tree.path("d/a\\b.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "back slash");
}

// -o replaces a file only with a whole, checked transfer: a failed get leaves
// it as it was, and no temporary file stays behind either way.
TEST_F(Client, OutputFileIsReplacedOnlyBySuccess) {
    tree.make_dir("d");
    tree.write_file("d/f", std::string("new content"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string keep_holds;
    };
    const Case cases[] = {
        {{"get", tree.path("d/f")}, 0, "new content"},
        {{"get", tree.path("d/missing")}, 1, "old content"},
        {{"get", tree.path("d/f"), "--offset", "99"}, 1, "old content"},
        {{"get", tree.path("d/nothing"), "--size", "4"}, 1, "old content"}, // cannot be opened
        {{"get", tree.path("d/f"), "--size", "0"}, 0, ""},
    };
    tree.make_dir("out");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        tree.write_file("out/keep.txt", std::string("old content"));
        ASSERT_EQ(chmod(tree.path("out/keep.txt").c_str(), 0640), 0);
        std::vector<std::string> args = {"--timeout", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", tree.path("out/keep.txt")});
        ClientRun r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_file(tree.path("out/keep.txt")), c.keep_holds);
        EXPECT_EQ(names_in("out"), std::vector<std::string>{"keep.txt"});
        struct stat st;
        ASSERT_EQ(stat(tree.path("out/keep.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
    }
    ClientRun r = run({"get", tree.path("d/f"), "-o", tree.path("nowhere/x.bin")}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ivadi-client: cannot create " + tree.path("nowhere/x.bin") +
                         ": No such file or directory\n");
}

// An interrupt in the middle of a get removes the partial download and says
// so; the file that -o names stays as it was.
TEST_F(Client, InterruptedGetLeavesTheOutputFileAsItWas) {
    tree.write_file("keep.txt", std::string("old content"));
    ChildProcess client;
    ASSERT_TRUE(client.start(
        {client_argv({"get", "/some/file", "--size", "1000", "-o", tree.path("keep.txt")}),
         tree.root(),
         {}}));
    ASSERT_TRUE(wait_for_file(socket_path(), 10000));
    client_side::Connection server = connect_as_server(socket_path());
    // Serve file, lock file, the first request: half its bytes, then silence.
    Bytes command(1), name(NAME_FIELD_SIZE), request(8);
    const uint8_t ack = ANS_READY;
    ASSERT_TRUE(server.read_exact(command.data(), 1).ok());
    ASSERT_TRUE(server.write_exact(&ack, 1).ok());
    ASSERT_TRUE(server.read_exact(name.data(), name.size()).ok());
    ASSERT_TRUE(server.read_exact(command.data(), 1).ok());
    ASSERT_TRUE(server.write_exact(&ack, 1).ok());
    ASSERT_TRUE(server.read_exact(request.data(), request.size()).ok());
    const Bytes half = pattern(500);
    ASSERT_TRUE(server.write_exact(half.data(), half.size()).ok());
    std::vector<std::string> names;
    for (int waited = 0; waited < 10000 && names.size() < 2; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = names_in("");
    }
    EXPECT_EQ(names.size(), 2u) << "keep.txt and the temporary file";
    ASSERT_EQ(kill(client.pid(), SIGINT), 0);
    EXPECT_EQ(client.wait_exit(), 128 + SIGINT);
    EXPECT_NE(client.err().find("ivadi-client: interrupted; " + tree.path("keep.txt") +
                                " is left as it was"),
              std::string::npos)
        << client.err();
    EXPECT_EQ(read_file(tree.path("keep.txt")), "old content");
    std::vector<std::string> left = names_in("");
    left.erase(std::remove(left.begin(), left.end(), "client.sock"), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
}

// Progress and its summary go to a terminal only, never with --quiet; and a
// file's bytes go to a terminal when they are text, or when -o - asks for it.
TEST_F(Client, ProgressOnATerminalAndBinaryDataKeptOffIt) {
    const Bytes content = pattern(3 << 20);
    tree.write_file("f", content);
    const std::vector<std::string> slow_get = {"get", "f", "--request-size", "512", "-o", "copy"};

    // The second reply comes only after a pause longer than the progress
    // line's redraw interval, so that a line is due however fast the machine.
    FakeServer pausing;
    pausing.content = content;
    pausing.pause_before_second_reply_ms = 300;
    std::thread server([&] { play_fake_server(socket_path(), pausing); });
    ClientRun shown = run_on_terminal({"get", "f", "--size", std::to_string(content.size()),
                                       "--request-size", "512", "-o", "copy"},
                                      false, false);
    server.join();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("ivadi-client: got 3145728 bytes (3.0 MiB) in "), std::string::npos)
        << printable(shown.err);
    EXPECT_NE(shown.err.find(" of 3.0 MiB ("), std::string::npos)
        << "a progress line: " << printable(shown.err);
    EXPECT_EQ(read_file(tree.path("copy")), std::string(content.begin(), content.end()));

    std::vector<std::string> quiet = {"--quiet"};
    quiet.insert(quiet.end(), slow_get.begin(), slow_get.end());
    ClientRun silent = run_on_terminal(quiet, false);
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.err, "");

    ClientRun piped = run(slow_get);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "") << "no progress in a pipe";

    // Judged by the first block, as curl does: a 0 byte in it is binary.
    tree.write_file("small", std::string("text\n"));
    tree.write_file("binary", std::string("bin\0ary\n", 8));
    ClientRun text = run_on_terminal({"get", "small"}, true);
    EXPECT_EQ(text.status, 0) << printable(text.err);
    EXPECT_NE(text.err.find("text\r\n"), std::string::npos) << printable(text.err);
    ClientRun refused = run_on_terminal({"--quiet", "get", "binary"}, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ivadi-client: not writing binary data to a terminal: name a file "
                           "with -o FILE, or use -o - to write it here all the same\r\n")
        << "no byte of it shown: " << printable(refused.err);
    ClientRun asked = run_on_terminal({"get", "binary", "-o", "-"}, true);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_NE(asked.err.find("ary\r\n"), std::string::npos) << printable(asked.err);
}

// A listing of as many entries as the protocol carries may not be complete:
// ls says so; one entry fewer is a plain listing.
TEST_F(Client, FullListingSaysMoreMayExist) {
    for (size_t count : {MAX_CACHED_FILES - 1, MAX_CACHED_FILES}) {
        SCOPED_TRACE(count);
        const std::string dir = "d" + std::to_string(count);
        tree.make_dir(dir);
        for (size_t i = 0; i < count; ++i)
            tree.write_file(dir + "/" + std::to_string(i), std::string());
        ClientRun r = run({"ls", tree.path(dir)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), count);
        EXPECT_EQ(r.err, count == MAX_CACHED_FILES
                             ? "ivadi-client: 2048 entries, the most that a listing carries: " +
                                   tree.path(dir) + " may hold more\n"
                             : "");
    }
}

// A socket that something accepts on is not taken over; a stale one is
// replaced.
TEST_F(Client, LiveSocketIsRefusedAndAStaleOneReplaced) {
    ChildProcess first;
    ASSERT_TRUE(first.start({client_argv({"probe"}), tree.root(), {}}));
    ASSERT_TRUE(wait_for_file(socket_path(), 10000));
    ClientRun second = run({"probe"}, false);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ivadi-client: " + socket_path() +
                              " is in use: another ivadi-client listens on it\n");
    ChildProcess serve;
    start_server(serve);
    EXPECT_EQ(first.wait_exit(), 0) << "the first client was not disturbed: " << first.err();
    serve.wait_exit();

    int fd = -1;
    make_socket_at(socket_path(), true, fd);
    ClientRun other = run({"probe"}, false);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "ivadi-client: " + socket_path() +
                             " is in use: a program accepts connections on it\n");
    close(fd);

    // The stale file is still there, and nobody listens on it: the client
    // puts its own socket (a new inode) in its place before a server comes.
    struct stat stale_file;
    ASSERT_EQ(stat(socket_path().c_str(), &stale_file), 0);
    ChildProcess client;
    ASSERT_TRUE(client.start({client_argv({"probe"}), tree.root(), {}}));
    struct stat now = stale_file;
    for (int waited = 0; waited < 10000 && now.st_ino == stale_file.st_ino; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stat(socket_path().c_str(), &now) != 0) now = stale_file;
    }
    ASSERT_NE(now.st_ino, stale_file.st_ino) << "the stale socket was not replaced";
    ChildProcess replaced_serve;
    start_server(replaced_serve);
    ClientRun stale;
    stale.status = client.wait_exit();
    stale.out = client.out();
    stale.err = client.err();
    EXPECT_EQ(stale.status, 0) << stale.err;
    EXPECT_EQ(stale.out, "ready: the server acknowledged with 25\n");
}

// What a descriptor of a running process is open on ("" when it is closed).
std::string descriptor_target(pid_t pid, int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// Started with standard input, output or error closed, the client opens
// /dev/null in its place before anything else, so that neither its output
// file nor its socket takes the number and gets the client's own messages
// (such as "listening on", which a tcp port of 0 prints): the descriptor is
// /dev/null while the client waits, and the download holds the file alone.
TEST_F(Client, ClosedStandardDescriptorsAreFilledFirst) {
    const Bytes content = pattern(50000);
    tree.write_file("f", content);
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        unlink(tree.path("out").c_str());
        ChildProcess client;
        ASSERT_TRUE(
            client.start({{"bash", "-c",
                           "exec " + std::to_string(closed) +
                               ">&-; exec \"$CLIENT\" --link \"$LINK\" get f -o out"},
                          tree.root(),
                          {{"CLIENT", IVADI_CLIENT_PATH}, {"LINK", "unix:" + socket_path()}}}));
        ASSERT_TRUE(wait_for_file(socket_path(), 10000)) << client.err();
        EXPECT_EQ(descriptor_target(client.pid(), closed), "/dev/null");
        ChildProcess serve;
        start_server(serve);
        EXPECT_EQ(client.wait_exit(), 0) << client.err();
        serve.wait_exit();
        EXPECT_TRUE(read_file(tree.path("out")) == std::string(content.begin(), content.end()))
            << "out holds " << read_file(tree.path("out")).size() << " bytes";
    }
}

// Every command that writes to standard output fails when its bytes cannot
// be written, with the system's reason and status 1, as get -o - does: a
// listing short enough to wait in the buffer until the end, one that does
// not, a probe, and the help and the version.
TEST_F(Client, StandardOutputThatTakesNothingIsAFailure) {
    FakeServer one, many;
    one.listing = {"/d/a"};
    for (int i = 0; i < 500; ++i)
        many.listing.push_back("/d/entry-" + std::to_string(i));
    one.content = many.content = Bytes{'%'};
    const std::string client = "\"$CLIENT\" --link \"$LINK\" --timeout 5 ";
    struct Case {
        std::string what;
        const FakeServer* fake;
        std::string script;
    };
    const Case cases[] = {
        {"ls of one entry", &one, client + "ls /d"},
        {"ls of 500 entries", &many, client + "ls /d"},
        {"probe", &one, client + "probe"},
        {"get -o -", &one, client + "get f --size 1 -o -"},
        {"--help", nullptr, "\"$CLIENT\" --help"},
        {"--version", nullptr, "\"$CLIENT\" --version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun r = run_script(c.fake, c.script + " > /dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ivadi-client: " + std::string(client_texts::CANNOT_WRITE_OUTPUT) +
                             ": No space left on device\n");
    }
}

// --help shows each subcommand with its arguments and options.
TEST_F(Client, HelpShowsEverySubcommandsArguments) {
    ChildProcess help;
    ASSERT_TRUE(help.start({{IVADI_CLIENT_PATH, "--help"}, tree.root(), {}}));
    EXPECT_EQ(help.wait_exit(), 0);
    for (const char* shown : {"probe", "ls", "DIR TEXT REQUIRED", "get", "FILE TEXT REQUIRED",
                              "--offset", "--size", "--request-size", "-o,--output", "--timeout"})
        EXPECT_NE(help.out().find(shown), std::string::npos) << shown << " in " << help.out();
}

// The name under which a client once claimed a socket path, in the abstract
// namespace, where any local user could take it first.
std::string abstract_name_once_used_for(const std::string& absolute_path) {
    uint64_t hash = 14695981039346656037u; // FNV-1a
    for (unsigned char c : absolute_path)
        hash = (hash ^ c) * 1099511628211u;
    char name[64];
    std::snprintf(name, sizeof name, "ivadi-client/%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// The claim on a socket path is a lock on PATH.lock, a file beside it that
// only its owner can open: a name that anyone can take in the abstract
// namespace no longer keeps the client from a path, and a link put at the
// lock's name is never followed.
TEST_F(Client, OnlyTheFileSystemGuardsTheSocketPath) {
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(tree.root().c_str(), resolved), nullptr);
    const std::string name = abstract_name_once_used_for(std::string(resolved) + "/client.sock");
    int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);

    ChildProcess client;
    ASSERT_TRUE(client.start({client_argv({"probe"}), tree.root(), {}}));
    ASSERT_TRUE(wait_for_file(socket_path(), 10000)) << client.err();
    struct stat claim {};
    ASSERT_EQ(lstat((socket_path() + ".lock").c_str(), &claim), 0);
    EXPECT_TRUE(S_ISREG(claim.st_mode));
    EXPECT_EQ(claim.st_mode & 0777, 0600u);
    ChildProcess serve;
    start_server(serve);
    EXPECT_EQ(client.wait_exit(), 0) << client.err();
    EXPECT_EQ(client.out(), "ready: the server acknowledged with 25\n");
    serve.wait_exit();
    close(squatter);
    EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "the claim is removed at the end";

    ASSERT_EQ(symlink(tree.path("elsewhere").c_str(), (socket_path() + ".lock").c_str()), 0);
    ClientRun linked = run({"probe"}, false);
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, "ivadi-client: cannot listen on " + socket_path() +
                              ": Too many levels of symbolic links\n");
    struct stat st;
    EXPECT_NE(lstat(tree.path("elsewhere").c_str(), &st), 0) << "the link was followed";
}

// PATH.lock is removed at the end, so the client takes only a file it makes
// there itself or one that a client killed outright left (empty, the user's,
// 0600, of one name): any other file there is refused, before any waiting,
// and stays as it was.
TEST_F(Client, OnlyALockFileAClientLeftIsTakenOver) {
    const std::string lock = socket_path() + ".lock";
    struct Case {
        std::string what, content;
        mode_t mode;
        bool second_name, taken;
    };
    const Case cases[] = {
        {"someone's notes", "my precious notes\n", 0644, false, false},
        {"an empty file of mode 0644", "", 0644, false, false},
        {"a file of mode 0600 that holds bytes", "x", 0600, false, false},
        {"an empty 0600 file with a second name", "", 0600, true, false},
        {"an empty 0600 file, as a killed client leaves", "", 0600, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.write_file("client.sock.lock", c.content);
        ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
        if (c.second_name) {
            ASSERT_EQ(link(lock.c_str(), tree.path("other-name").c_str()), 0);
        }
        struct stat before {};
        ASSERT_EQ(lstat(lock.c_str(), &before), 0);
        ClientRun r = run({"--timeout", "5", "probe"}, c.taken);
        struct stat after {};
        if (c.taken) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "ready: the server acknowledged with 25\n");
            EXPECT_NE(lstat(lock.c_str(), &after), 0) << "the claim is left";
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ivadi-client: " +
                                 client_side::formatted(client_texts::CLAIM_NOT_OURS, lock.c_str(),
                                                        socket_path().c_str()) +
                                 "\n");
            ASSERT_EQ(lstat(lock.c_str(), &after), 0) << "removed";
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode & 07777, c.mode);
            EXPECT_EQ(read_file(lock), c.content);
            EXPECT_NE(lstat(socket_path().c_str(), &after), 0) << "listened nonetheless";
        }
        unlink(lock.c_str());
        unlink(tree.path("other-name").c_str());
        EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "left behind";
    }

    // What a client killed outright leaves: its claim and its socket.
    ChildProcess killed;
    ASSERT_TRUE(killed.start({client_argv({"probe"}), tree.root(), {}}));
    ASSERT_TRUE(wait_for_file(socket_path(), 10000)) << killed.err();
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    killed.wait_exit();
    struct stat left {
    }, stale{};
    ASSERT_EQ(lstat(lock.c_str(), &left), 0);
    ASSERT_EQ(lstat(socket_path().c_str(), &stale), 0);
    ChildProcess client, serve;
    ASSERT_TRUE(client.start({client_argv({"--timeout", "5", "probe"}), tree.root(), {}}));
    struct stat now = stale;
    for (int waited = 0; waited < 10000 && now.st_ino == stale.st_ino; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (lstat(socket_path().c_str(), &now) != 0) now = stale;
    }
    start_server(serve);
    EXPECT_EQ(client.wait_exit(), 0) << client.err();
    EXPECT_EQ(client.out(), "ready: the server acknowledged with 25\n");
    serve.wait_exit();
    EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "left behind";
}

// A file put at the path while the client gets ready to replace the stale
// socket found there (caught in its mkdtemp by the stalling file system)
// is never replaced nor removed: only a socket that is still stale is. So
// too in a folder whose name, with the client's own folder in it, would not
// fit a socket address.
TEST_F(Client, FileAtThePathMeanwhileIsNeverReplaced) {
    std::string long_folder = "long";
    while (tree.path(long_folder).size() < 90)
        long_folder += 'x';
    tree.make_dir(long_folder);
    const std::string long_path = tree.path(long_folder + "/client.sock");
    ASSERT_LT(long_path.size(), sizeof(sockaddr_un::sun_path));
    ASSERT_GE(tree.path(long_folder + "/.ivadi-client-XXXXXX/s").size(),
              sizeof(sockaddr_un::sun_path));
    enum class Put { live_socket, regular_file, nothing, stale_socket };
    struct Case {
        std::string what;
        Put put;
        std::string folder; // "" for the tree's root
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a live socket", Put::live_socket, "", 1,
         client_side::formatted(client_texts::PATH_LIVE, socket_path().c_str())},
        {"a regular file", Put::regular_file, "", 1,
         client_side::formatted(client_texts::PATH_NOT_A_SOCKET, socket_path().c_str())},
        {"nothing", Put::nothing, "", 0, ""},
        {"another stale socket", Put::stale_socket, "", 0, ""},
        {"a live socket, in a long folder", Put::live_socket, long_folder, 1,
         client_side::formatted(client_texts::PATH_LIVE, long_path.c_str())},
        {"another stale socket, in a long folder", Put::stale_socket, long_folder, 0, ""},
    };
    // A sanitized client accepts a library preloaded ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr && *asan != '\0' ? asan : "") +
                                     (asan != nullptr && *asan != '\0' ? ":" : "") +
                                     "verify_asan_link_order=0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.folder.empty() ? socket_path() : long_path;
        unlink(tree.path("mark").c_str());
        unlink(tree.path("go").c_str());
        int fd = -1;
        make_socket_at(path, false, fd); // stale
        ChildProcess client;
        ASSERT_TRUE(
            client.start({{IVADI_CLIENT_PATH, "--link", "unix:" + path, "--timeout", "5", "probe"},
                          tree.root(),
                          {{"LD_PRELOAD", IVADI_SLOW_FS_PATH},
                           {"IVADI_SLOW_PATH", ".ivadi-client-"},
                           {"IVADI_SLOW_MARK", tree.path("mark")},
                           {"IVADI_SLOW_GO", tree.path("go")},
                           {"ASAN_OPTIONS", asan_options}}}));
        ASSERT_TRUE(wait_for_file(tree.path("mark"), 10000)) << client.err();
        ASSERT_EQ(unlink(path.c_str()), 0);
        if (c.put == Put::live_socket) make_socket_at(path, true, fd);
        if (c.put == Put::stale_socket) make_socket_at(path, false, fd);
        if (c.put == Put::regular_file) tree.write_file("client.sock", std::string("keep"));
        struct stat put {};
        lstat(path.c_str(), &put);
        tree.write_file("go", std::string());
        ChildProcess serve;
        if (c.status == 0) {
            // Once the client's own socket has taken the path.
            struct stat now = put;
            for (int waited = 0; waited < 10000 && now.st_ino == put.st_ino; waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (lstat(path.c_str(), &now) != 0) now = put;
            }
            EXPECT_TRUE(
                serve.start({{IVADI_SERVE_PATH}, tree.root(), {{"IVADI_LINK", "unix:" + path}}}));
        }
        EXPECT_EQ(client.wait_exit(), c.status) << client.err();
        if (c.status == 0) {
            EXPECT_EQ(client.out(), "ready: the server acknowledged with 25\n");
            serve.wait_exit();
        } else {
            EXPECT_EQ(client.err(), "ivadi-client: " + c.err + "\n");
            struct stat now {};
            EXPECT_EQ(lstat(path.c_str(), &now), 0) << "removed";
            EXPECT_EQ(now.st_ino, put.st_ino) << "replaced";
        }
        if (c.put == Put::live_socket) {
            client_side::Connection still = connect_as_server(path);
            EXPECT_TRUE(still.is_open());
            close(fd);
        }
        if (c.put == Put::regular_file) {
            EXPECT_EQ(read_file(socket_path()), "keep");
        }
        unlink(path.c_str());
        unlink(tree.path("mark").c_str());
        unlink(tree.path("go").c_str());
        EXPECT_EQ(names_in(c.folder), c.folder.empty() ? std::vector<std::string>{long_folder}
                                                       : std::vector<std::string>{})
            << "left behind";
    }
    ASSERT_EQ(rmdir(tree.path(long_folder).c_str()), 0);
    EXPECT_EQ(names_in(""), std::vector<std::string>{}) << "left behind";
}

// A socket path so long that the folder beside it, with the socket's name in
// it, would not fit a socket address: the socket is bound there through the
// folder's descriptor, and a stale socket at the path is still replaced.
TEST_F(Client, AStaleSocketAtALongPathIsReplaced) {
    std::string folder = "long";
    while (tree.path(folder).size() + std::string("/s.sock").size() < 100)
        folder += 'x';
    tree.make_dir(folder);
    const std::string path = tree.path(folder + "/s.sock");
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    ASSERT_GE(path.size() + std::string(".ivadi-client-XXXXXX/s").size() - 6,
              sizeof(sockaddr_un::sun_path));
    int fd = -1;
    make_socket_at(path, false, fd);
    struct stat stale {};
    ASSERT_EQ(lstat(path.c_str(), &stale), 0);
    ChildProcess client, serve;
    ASSERT_TRUE(client.start({{IVADI_CLIENT_PATH, "--link", "unix:" + path, "probe"}, "", {}}));
    struct stat now = stale;
    for (int waited = 0; waited < 10000 && now.st_ino == stale.st_ino; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (lstat(path.c_str(), &now) != 0) now = stale;
    }
    ASSERT_NE(now.st_ino, stale.st_ino) << "not replaced: " << client.err();
    ASSERT_TRUE(serve.start({{IVADI_SERVE_PATH}, tree.root(), {{"IVADI_LINK", "unix:" + path}}}));
    EXPECT_EQ(client.wait_exit(), 0) << client.err();
    EXPECT_EQ(client.out(), "ready: the server acknowledged with 25\n");
    serve.wait_exit();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << "left behind";
}

} // namespace
} // namespace e2e
