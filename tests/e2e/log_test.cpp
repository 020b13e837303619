// SPDX-License-Identifier: MIT
// The log through the real executable: what a terminating signal leaves of
// it, and its bytes when the journal reads standard output and error.
#include "e2e_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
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

} // namespace
} // namespace e2e
