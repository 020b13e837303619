// SPDX-License-Identifier: MIT
// The log through the real executable: what a terminating signal leaves of
// it, a slow non-blocking reader, a full disk, and its bytes when the journal
// reads standard output and error.
#include "e2e_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits, bounded, for the file that the stalling file system creates when
// the server has reached the stalled call.
testing::AssertionResult appears(const std::string& path, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (std::filesystem::exists(path)) return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::AssertionFailure() << path << " did not appear in " << timeout_ms << " ms";
}

// The server's environment for the stalling file system (slow_fs.cpp).
std::vector<std::pair<std::string, std::optional<std::string>>>
slow_fs_env(const std::string& mark) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized server accepts a library preloaded ahead of its runtime.
    std::string asan_options = std::string(asan != nullptr ? asan : "") +
                               (asan != nullptr && *asan != '\0' ? ":" : "") +
                               "verify_asan_link_order=0";
    return {{"LD_PRELOAD", IVADI_SLOW_FS_PATH},
            {"IVADI_SLOW_PATH", "slow-"},
            {"IVADI_SLOW_MARK", mark},
            {"ASAN_OPTIONS", asan_options}};
}

// A terminating signal that arrives while the server waits on the file
// system, its lines of the exchange formatted but not yet written, still
// finds them all in the log, which ends at a line end (the "\r" read line
// counts as one); and the server ends by that signal. The listing stalls on
// the status query of its entry "slow-x", the read on reading "slow-f".
TEST_F(E2e, SignalDuringFileSystemWorkLosesNoLogLine) {
    if (foreign_server()) GTEST_SKIP() << "the build's own server, on a preloaded file system";
    tree.make_dir("dir");
    for (const char* name : {"a", "bb", "slow-x", "ccc", "dddd"})
        tree.write_file(std::string("dir/") + name, std::string(name));
    tree.write_file("slow-f", pattern(100));
    const std::string dir = tree.path("dir"), file = tree.path("slow-f");
    // The entries listed before the stalled one, in the enumeration's order.
    std::string listed_before;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name == "slow-x") break;
        listed_before += listed_line(name, static_cast<int32_t>(name.size()), false);
    }

    struct Case {
        int signal;
        bool read; // a stalled read, else a stalled listing
    };
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
                          {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.read ? " during a read" : " listing"));
        const std::string mark = tree.path("stalled-" + std::to_string(run++));
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.env = slow_fs_env(mark);
        ASSERT_TRUE(session.start(options));
        session.send({CMD_READY});
        std::string expected = ready_line(0);
        if (c.read) {
            session.send(serve_file_command(file));
            session.send({CMD_LOCK_FILE});
            session.send(request(0, 100));
            EXPECT_EQ(session.receive(3), bytes({ANS_READY, ANS_READY, ANS_READY}));
            expected += SERVE_FILE_LINE + opened_line(file) + LOCK_FILE_LINE + read_line(0, 100);
        } else {
            session.send(open_path_command(dir));
            EXPECT_EQ(session.receive(2), bytes({ANS_READY, ANS_READY}));
            expected += listing_header(dir) + listed_before;
        }
        ASSERT_TRUE(appears(mark));
        ASSERT_EQ(::kill(session.process().pid(), c.signal), 0);
        EXPECT_EQ(session.wait_exit(), 128 + c.signal);
        EXPECT_LOG(session.log_after_banner(), expected);
        EXPECT_EQ(session.errors(), "");
    }
}

// Standard output a non-blocking pipe of 4096 bytes whose reader takes 256
// bytes a millisecond: a listing's burst of lines, many times what the pipe
// holds, reaches the reader whole and in order, from a flush and from the
// handler of a SIGTERM that comes while the listing stalls on its last entry.
// The wrapper makes the pipe, plays the reader, passing on what it reads, and
// passes a SIGTERM on to the server; it ends as the server did.
TEST_F(E2e, NonBlockingStdoutWithASlowReaderLosesNoLine) {
    if (foreign_server()) GTEST_SKIP() << "the build's own server, under a wrapper";
    if (std::system("/usr/bin/python3 -c 'import fcntl; fcntl.F_SETPIPE_SZ' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3 that can size a pipe";
    static const char SLOW_NON_BLOCKING_READER[] = R"(
import fcntl, os, signal, subprocess, sys, time
read_end, write_end = os.pipe()
fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
server = subprocess.Popen(sys.argv[1:], stdout=write_end)
signal.signal(signal.SIGTERM, lambda number, frame: server.send_signal(number))
os.close(write_end)
while True:
    time.sleep(0.001)
    chunk = os.read(read_end, 256)
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
    sys.stdout.buffer.flush()
status = server.wait()
if status < 0:
    signal.signal(-status, signal.SIG_DFL)
    os.kill(os.getpid(), -status)
sys.exit(status % 256)
)";
    tree.make_dir("dir");
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "dir/entry-%04d", i);
        tree.write_file(name, std::string(static_cast<size_t>(i % 7), 'x'));
    }
    const std::string dir = tree.path("dir");
    std::string lines, last_line, last_name; // in the enumeration's order
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        lines += last_line;
        last_name = entry.path().filename().string();
        last_line = listed_line(last_name, static_cast<int32_t>(entry.file_size()), false);
    }

    for (bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "a SIGTERM while the listing stalls" : "a flush");
        const std::string mark = tree.path("stalled");
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.wrapper = {"/usr/bin/python3", "-c", SLOW_NON_BLOCKING_READER};
        if (stalled) {
            options.env = slow_fs_env(mark);
            for (auto& [name, value] : options.env)
                if (name == "IVADI_SLOW_PATH") value = "/" + last_name;
        }
        ASSERT_TRUE(session.start(options));
        session.send(open_path_command(dir));
        EXPECT_EQ(session.receive(1), bytes({ANS_READY}));
        if (stalled) {
            ASSERT_TRUE(appears(mark));
            ASSERT_EQ(::kill(session.process().pid(), SIGTERM), 0);
            EXPECT_EQ(session.wait_exit(), 128 + SIGTERM);
            EXPECT_LOG(session.log_after_banner(), listing_header(dir) + lines);
        } else {
            EXPECT_TRUE(session.in_step());
            session.close_link();
            EXPECT_EQ(session.wait_exit(), 255);
            EXPECT_LOG(session.log_after_banner(), listing_header(dir) + lines + last_line +
                                                       ready_line(0) + closed_by_peer_tail());
        }
        EXPECT_EQ(session.errors(), "");
    }
}

// The log a file on a small disk that fills up: the line that the full disk
// cuts stays a fragment, and once there is room again the next line starts
// on a line of its own. The disk is a 64 KiB tmpfs in a mount namespace of
// the wrapper's; the test fills it through the wrapper's /proc root, and the
// wrapper shows the log once the server has ended.
TEST_F(E2e, FullDiskCutsALineAndTheNextLineStartsFresh) {
    if (foreign_server()) GTEST_SKIP() << "the build's own server, under a wrapper";
    tree.make_dir("disk");
    const std::string disk = tree.path("disk");
    const std::string try_mount =
        "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\"' " + disk + " 2>/dev/null";
    if (std::system(try_mount.c_str()) != 0)
        GTEST_SKIP() << "no tmpfs may be mounted in a mount namespace here";
    ServerHarness::Options options;
    options.cwd = tree.root();
    options.wrapper = {"unshare",
                       "-m",
                       "--",
                       "sh",
                       "-c",
                       "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 99\n"
                       "\"$@\" >\"$0/log\"; status=$?; cat \"$0/log\"; exit $status",
                       disk};
    ASSERT_TRUE(server.start(options));
    ASSERT_TRUE(server.in_step()); // the log's first page is taken

    const std::string filler =
        "/proc/" + std::to_string(server.process().pid()) + "/root" + disk + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << filler << ": " << std::strerror(errno);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    // The probes' lines fill the rest of the log's page, the last cut short.
    constexpr unsigned WHILE_FULL = 200;
    std::string could_fit;
    for (unsigned count = 0; count <= WHILE_FULL; ++count)
        could_fit += ready_line(count);
    for (unsigned count = 1; count <= WHILE_FULL; ++count)
        ASSERT_TRUE(server.in_step());
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    for (int again = 0; again < 2; ++again)
        ASSERT_TRUE(server.in_step());

    const std::string after_room =
        "\n" + ready_line(WHILE_FULL + 1) + ready_line(WHILE_FULL + 2) + closed_by_peer_tail();
    const std::string log = hang_up();
    ASSERT_GE(log.size(), after_room.size()) << printable(log);
    const std::string before_room = log.substr(0, log.size() - after_room.size());
    EXPECT_LOG(log.substr(before_room.size()), after_room);
    EXPECT_EQ(could_fit.rfind(before_room, 0), 0u) << printable(before_room);
    EXPECT_NE(before_room.back(), '\n') << "no line was cut: " << printable(before_room);
}

// The rows that a terminal shows for bytes written to it: a printable byte
// at the cursor, "\r" to the row's start, "\n" one row down, ESC [ K erasing
// from the cursor to the row's end. Any other control byte is shown as "?".
std::vector<std::string> screen_rows(const std::string& bytes) {
    std::vector<std::string> rows(1);
    size_t row = 0, column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == rows.size()) rows.emplace_back();
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            if (rows[row].size() > column) rows[row].resize(column);
            i += 2;
        } else {
            if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
            rows[row][column++] = c >= 0x20 && c != 0x7f ? c : '?';
        }
    }
    return rows;
}

// Bytes as a terminal in its default modes passes them on: "\n" as "\r\n".
std::string through_terminal(const std::string& bytes) {
    std::string out;
    for (char c : bytes)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Waits, bounded, until the terminal has shown text ending in end.
testing::AssertionResult shown(ServerHarness& session, const std::string& end) {
    std::string out;
    for (int waited = 0; waited < 10000; waited += 5) {
        out = session.process().out();
        if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return testing::AssertionFailure() << "the terminal shows " << printable(out);
}

// With standard output a terminal, the read line, which ends in "\r", shows
// until the next line takes its place, and that line, shorter ("Got Unlock
// File" after "size 100000"), leaves no tail of it: it starts by erasing the row (ESC [ K), which a
// terminal that calls itself "dumb" is not sent. The pseudo-terminal is in its default modes, so it
// shows each "\n" as "\r\n".
TEST_F(E2e, TerminalShowsNoTailOfAReadLine) {
    if (foreign_server()) GTEST_SKIP() << "a terminal of the build's own server";
    tree.write_file("f", pattern(50));
    const std::string file = tree.path("f");
    const std::string long_read = read_line(0, 100000), short_read = read_line(0, 5);
    const std::string erase = "\x1b[K";
    for (bool dumb : {false, true}) {
        SCOPED_TRACE(dumb ? "TERM=dumb" : "TERM=xterm");
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.env = {{"TERM", dumb ? "dumb" : "xterm"}};
        options.streams.out = ChildOutput::terminal;
        ASSERT_TRUE(session.start(options));
        session.send(serve_file_command(file));
        session.send({CMD_LOCK_FILE});
        session.send(request(0, 5));
        EXPECT_EQ(session.receive(2 + 5).size(), 2u + 5);
        session.send(request(0, 100000));
        EXPECT_EQ(session.receive(100000).size(), 100000u);
        ASSERT_TRUE(shown(session, long_read));
        EXPECT_EQ(screen_rows(session.process().out()).back(),
                  long_read.substr(0, long_read.size() - 1));
        session.send(request(0, 0));
        session.close_link();
        EXPECT_EQ(session.wait_exit(), 255);
        EXPECT_EQ(session.errors(), "");

        const std::string after_return = dumb ? "" : erase;
        std::string expected = logged(LOG_BANNER, IVADI_VERSION) + SERVE_FILE_LINE +
                               opened_line(file) + LOCK_FILE_LINE + short_read + after_return +
                               long_read + after_return + UNLOCK_FILE_LINE + closed_by_peer_tail();
        const std::string out = session.process().out();
        EXPECT_LOG(out, through_terminal(expected));
        if (dumb) continue;
        // Each line that follows a read line takes its row whole.
        const std::string rows = logged(LOG_BANNER, IVADI_VERSION) + SERVE_FILE_LINE +
                                 opened_line(file) + LOCK_FILE_LINE + UNLOCK_FILE_LINE +
                                 closed_by_peer_tail();
        EXPECT_EQ(screen_rows(out), screen_rows(through_terminal(rows)));
    }
}

// With the journal as standard output (JOURNAL_STREAM names its device and
// inode), the read line ends in "\n"; with it as standard error, each error
// line starts with "<3>". Any other stream gets the formats' own bytes. Each
// session reads a range, then names a directory that cannot be opened.
TEST_F(E2e, JournalGetsWholeReadLinesAndErrorPriority) {
    if (foreign_server()) GTEST_SKIP() << "the journal is the build's own server's";
    tree.write_file("f", pattern(50));
    const std::string file = tree.path("f"), missing = tree.path("missing");
    const std::string log_file = tree.path("log");
    tree.write_file("log", std::string());
    struct stat st {};
    ASSERT_EQ(stat(log_file.c_str(), &st), 0);
    const std::string stream = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                               std::to_string(static_cast<unsigned long long>(st.st_ino));
    const std::string other_inode = std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                                    ":" +
                                    std::to_string(static_cast<unsigned long long>(st.st_ino) + 1);

    struct Case {
        const char* what;
        std::optional<std::string> journal_stream;
        bool stderr_to_file; // else a pipe of its own
        bool journal_out, journal_err;
    };
    const Case cases[] = {
        {"both streams the journal", stream, true, true, true},
        {"only standard output the journal", stream, false, true, false},
        {"another inode", other_inode, true, false, false},
        {"no number", std::string("journal"), true, false, false},
        {"no JOURNAL_STREAM", std::nullopt, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.env = {{"JOURNAL_STREAM", c.journal_stream}};
        options.streams = {ChildOutput::file,
                           c.stderr_to_file ? ChildOutput::file : ChildOutput::captured, log_file,
                           0};
        ASSERT_TRUE(session.start(options));
        session.send(serve_file_command(file));
        session.send({CMD_LOCK_FILE});
        session.send(request(0, 10));
        session.send(request(0, 0));
        session.send(open_path_command(missing));
        EXPECT_EQ(session.receive(3 + 10).size(), 13u);
        EXPECT_EQ(session.wait_exit(), 1);

        std::string read = read_line(0, 10);
        if (c.journal_out) read.back() = '\n';
        const std::string prefix = c.journal_err ? "<3>" : "";
        const std::string errors =
            prefix + logged(ERR_NO_DIRECTORY, static_cast<int>(missing.size()), missing.c_str()) +
            prefix + logged(ERR_NO_DIRECTORY_REASON, std::strerror(ENOENT));
        std::string expected = logged(LOG_BANNER, IVADI_VERSION) + SERVE_FILE_LINE +
                               opened_line(file) + LOCK_FILE_LINE + read + UNLOCK_FILE_LINE +
                               OPEN_PATH_LINE + got_path_line(missing);
        if (c.stderr_to_file)
            expected += errors;
        else
            EXPECT_LOG(session.errors(), errors);
        EXPECT_LOG(file_content(log_file), expected + farewell());
    }
}

// Text from outside (a path that the client names, a name in a listed
// directory) with line ends and control bytes in it, or bytes that are no
// UTF-8 (which the journal would store as binary, shown by journalctl as a
// blob): in the journal each is shown escaped, so that no text of theirs
// starts an entry of its own (such as "<0>forged", at the journal's highest
// priority) and every entry is text; a backslash is shown doubled, so that
// an escape reads back as one. Anywhere else the log and standard error
// carry the bytes as they are. Each session lists a directory holding the
// case's name, sends its one entry, then names the case's hostile path,
// which cannot be opened.
TEST_F(E2e, JournalShowsControlBytesOfFieldsEscaped) {
    if (foreign_server()) GTEST_SKIP() << "the journal is the build's own server's";
    struct Case {
        const char* what;
        std::string name, name_escaped;
        // The listing's line starts with the name, so a "<0>" there would be
        // the line's priority: its '<' is escaped too, where it starts the
        // line.
        std::string listed_escaped;
        std::string hostile_tail, hostile_tail_escaped;
    };
    const Case cases[] = {
        {"control bytes", "<0>new\nline\x1b[1m\t\x7f", "<0>new\\nline\\x1b[1m\\t\\x7f",
         "\\x3c0>new\\nline\\x1b[1m\\t\\x7f", "\n<0>forged\r<1>\x1b", "\\n<0>forged\\r<1>\\x1b"},
        {"a Latin-1 name", "caf\xe9-latin1.txt", "caf\\xe9-latin1.txt", "caf\\xe9-latin1.txt",
         "-caf\xe9", "-caf\\xe9"},
        {"0xff", "bad-\xff.bin", "bad-\\xff.bin", "bad-\\xff.bin", "-\xff", "-\\xff"},
        {"a C1 control", "csi-\xc2\x9b[1m", "csi-\\xc2\\x9b[1m", "csi-\\xc2\\x9b[1m", "-\xc2\x9b",
         "-\\xc2\\x9b"},
        {"UTF-8", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", "-\xc3\xa9",
         "-\xc3\xa9"},
        {"a line end", "report\nfinal.txt", "report\\nfinal.txt", "report\\nfinal.txt", "\n",
         "\\n"},
        {"a backslash and n", "report\\nfinal.txt", "report\\\\nfinal.txt", "report\\\\nfinal.txt",
         "\\n", "\\\\n"},
    };
    const std::string log_file = tree.path("log");
    tree.write_file("log", std::string());
    struct stat st {};
    ASSERT_EQ(stat(log_file.c_str(), &st), 0);
    const std::string stream = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                               std::to_string(static_cast<unsigned long long>(st.st_ino));

    int count = 0;
    for (const Case& c : cases) {
        const std::string dir_name = "dir" + std::to_string(count++);
        tree.make_dir(dir_name);
        tree.write_file(dir_name + "/" + c.name, std::string("abc"));
        const std::string dir = tree.path(dir_name);
        const std::string hostile = tree.path("missing") + c.hostile_tail;
        const std::string hostile_escaped = tree.path("missing") + c.hostile_tail_escaped;
        for (bool journal : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (journal ? ", the journal" : ", a file"));
            ServerHarness session;
            ServerHarness::Options options;
            options.cwd = tree.root();
            options.env = {
                {"JOURNAL_STREAM", journal ? std::optional<std::string>(stream) : std::nullopt}};
            options.streams = {ChildOutput::file, ChildOutput::file, log_file, 0};
            ASSERT_TRUE(session.start(options));
            session.send(open_path_command(dir));
            session.send({CMD_READ_ENTRY});
            session.send(open_path_command(hostile));
            EXPECT_EQ(session.receive(2 + sizeof(file_entry)).size(), 2 + sizeof(file_entry));
            EXPECT_EQ(session.wait_exit(), 1);

            const std::string shown_name = journal ? c.name_escaped : c.name;
            const std::string listed_name = journal ? c.listed_escaped : c.name;
            const std::string shown_path = journal ? hostile_escaped : hostile;
            const std::string prefix = journal ? "<3>" : "";
            std::string expected =
                logged(LOG_BANNER, IVADI_VERSION) + listing_header(dir) +
                listed_line(listed_name, 3, false) + sending_entry_line(dir + "/" + shown_name) +
                OPEN_PATH_LINE + got_path_line(shown_path) + prefix +
                logged(ERR_NO_DIRECTORY, static_cast<int>(shown_path.size()), shown_path.c_str()) +
                prefix + logged(ERR_NO_DIRECTORY_REASON, std::strerror(ENOENT)) + farewell();
            EXPECT_LOG(file_content(log_file), expected);
        }
    }
}

} // namespace
} // namespace e2e
