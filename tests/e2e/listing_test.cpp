// SPDX-License-Identifier: MIT
// Directory listing through the real executable: the records, the log, the
// walk's state, path forms and directories that cannot be opened.
#include "e2e_fixture.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

class Listing : public E2e {
  protected:
    // Sends CMD_READ_ENTRY and gives the record that follows its acknowledge.
    Bytes read_entry() {
        server.send({CMD_READ_ENTRY});
        Bytes reply = server.receive(1 + sizeof(file_entry));
        if (reply.empty()) return {};
        EXPECT_EQ(reply[0], ANS_READY);
        return Bytes(reply.begin() + 1, reply.end());
    }

    void open_path(const std::string& path) {
        server.send(open_path_command(path));
        EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
    }

    // Reads records until the zero record (at most limit of them).
    std::vector<Bytes> read_all(size_t limit = 64) {
        std::vector<Bytes> records;
        for (Bytes record = read_entry(); !record.empty() && record != zero_record();
             record = read_entry()) {
            records.push_back(record);
            if (records.size() == limit) break;
        }
        return records;
    }
};

struct Expected {
    int32_t size;
    bool is_dir;
};

// The server is a Windows program (run under wine): Windows paths drop a
// name's trailing dots, so "..." cannot be reached, and wine lists no
// dangling symbolic link.
bool windows_server() {
    for (const std::string& word : server_command())
        if (word.size() > 4 && word.compare(word.size() - 4, 4, ".exe") == 0) return true;
    return false;
}

// Every entry but "." and ".." is listed, hidden names and "..." included; a
// failed status query lists a FILE of size 0. The log shows bare names, the
// records and the sending lines full paths, in the enumeration's order.
TEST_F(Listing, ListsEveryEntryWithFullPathSizeAndFlag) {
    tree.make_dir("x");
    tree.write_file("x/a", std::string("abc"));
    tree.make_dir("x/b");
    tree.write_file("x/.hidden", std::string("h"));
    ASSERT_EQ(symlink("b", tree.path("x/to_b").c_str()), 0);
    const std::string dir = tree.path("x");
    std::map<std::string, Expected> expected = {
        {"a", {3, false}},
        {"b", {tree.stat_size("x/b"), true}},
        {".hidden", {1, false}},
        {"to_b", {tree.stat_size("x/b"), true}},
    };
    if (!windows_server()) {
        tree.write_file("x/...", std::string("dots!"));
        ASSERT_EQ(symlink("nowhere", tree.path("x/dangling").c_str()), 0);
        expected["..."] = {5, false};
        expected["dangling"] = {0, false};
    }

    start();
    open_path(dir);
    std::vector<Bytes> records = read_all();
    EXPECT_EQ(read_entry(), zero_record()) << "the zero record repeats";

    std::string entry_lines, sending_lines;
    std::map<std::string, int> seen;
    for (const Bytes& record : records) {
        std::string path = record_path(record);
        ASSERT_EQ(path.rfind(dir + "/", 0), 0u) << path;
        std::string name = path.substr(dir.size() + 1);
        ASSERT_EQ(expected.count(name), 1u) << "unexpected entry " << printable(name);
        Expected want = expected[name];
        // A directory's size is what the server's platform says it is.
        if (want.is_dir && foreign_server())
            want.size = static_cast<int32_t>(get_le32(&record[1036]));
        EXPECT_EQ(record, entry_record(path, want.size, want.is_dir)) << name;
        ++seen[name];
        entry_lines += listed_line(name, want.size, want.is_dir);
        sending_lines += sending_entry_line(path);
    }
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_LOG(hang_up(), listing_header(dir) + entry_lines + sending_lines + NULL_ENTRY_LINE +
                              NULL_ENTRY_LINE + closed_by_peer_tail());
}

TEST_F(Listing, EmptyDirectoryGivesTheZeroRecordAtOnce) {
    tree.make_dir("empty");
    start();
    open_path(tree.path("empty"));
    EXPECT_EQ(read_entry(), zero_record());
    EXPECT_LOG(hang_up(),
               listing_header(tree.path("empty")) + NULL_ENTRY_LINE + closed_by_peer_tail());
}

TEST_F(Listing, ReadEntryBeforeAnyOpenPathGivesTheZeroRecord) {
    start();
    EXPECT_EQ(read_entry(), zero_record());
    EXPECT_LOG(hang_up(), NULL_ENTRY_LINE + closed_by_peer_tail());
}

// The path is used as sent: nothing is normalised, and a relative path is
// taken from the server's working directory.
TEST_F(Listing, FullPathsAreFormedFromThePathAsSent) {
    tree.make_dir("d");
    tree.write_file("d/a", std::string("12"));
    struct Case {
        std::string cwd;
        std::string path;
        std::string full_path;
    };
    const Case cases[] = {
        {tree.root(), tree.path("d/"), tree.path("d//a")},
        {tree.root(), "d", "d/a"},
        {tree.path("d"), ".", "./a"},
        {tree.path("d"), "../d", "../d/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " from " + c.cwd);
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = c.cwd;
        ASSERT_TRUE(session.start(options));
        session.send(open_path_command(c.path));
        session.send({CMD_READ_ENTRY, CMD_READ_ENTRY});
        Bytes expected{ANS_READY, ANS_READY};
        Bytes record = entry_record(c.full_path, 2, false);
        expected.insert(expected.end(), record.begin(), record.end());
        expected.push_back(ANS_READY);
        expected.insert(expected.end(), sizeof(file_entry), 0);
        EXPECT_EQ(session.receive(expected.size()), expected);
        session.close_link();
        EXPECT_EQ(session.wait_exit(), 255);
        EXPECT_LOG(session.log_after_banner(), listing_header(c.path) + listed_line("a", 2, false) +
                                                   sending_entry_line(c.full_path) +
                                                   NULL_ENTRY_LINE + closed_by_peer_tail());
    }
}

// A listing is a snapshot taken at CMD_OPEN_PATH; opening again lists anew
// and restarts the walk at the first record.
TEST_F(Listing, OpenPathAgainListsAnewAndRestartsTheWalk) {
    tree.make_dir("d");
    tree.write_file("d/a", std::string(""));
    tree.write_file("d/b", std::string(""));
    const std::string dir = tree.path("d");
    start();
    std::string expected;
    // The log of one walk over empty files, in the order the records came.
    auto walk_log = [&](const std::vector<Bytes>& records) {
        std::string entries, sending;
        for (const Bytes& record : records) {
            entries += listed_line(record_path(record).substr(dir.size() + 1), 0, false);
            sending += sending_entry_line(record_path(record));
        }
        return listing_header(dir) + entries + sending + NULL_ENTRY_LINE;
    };

    open_path(dir);
    std::vector<Bytes> walk = {read_entry()};
    tree.write_file("d/c", std::string("")); // after the snapshot
    for (const Bytes& record : read_all())
        walk.push_back(record);
    std::vector<std::string> paths;
    for (const Bytes& record : walk)
        paths.push_back(record_path(record));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{dir + "/a", dir + "/b"}));
    expected += walk_log(walk);

    open_path(dir);
    std::vector<Bytes> again = read_all();
    paths.clear();
    for (const Bytes& record : again)
        paths.push_back(record_path(record));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{dir + "/a", dir + "/b", dir + "/c"}));
    expected += walk_log(again);
    EXPECT_LOG(hang_up(), expected + closed_by_peer_tail());
}

// A path that names no directory ends the server with status 1 after the
// acknowledge: the message and the system's reason on standard error, then
// the farewell line.
TEST_F(Listing, DirectoryThatCannotBeOpenedEndsWithStatusOne) {
    tree.write_file("plain", std::string("not a directory"));
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {tree.path("missing"), ENOENT}, {tree.path("plain"), ENOTDIR}, {"", ENOENT}};
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(printable(path));
        ServerHarness session;
        ServerHarness::Options options;
        options.cwd = tree.root();
        ASSERT_TRUE(session.start(options));
        session.send(open_path_command(path));
        EXPECT_EQ(session.receive(1), bytes({ANS_READY}));
        EXPECT_TRUE(session.link_closes());
        EXPECT_EQ(session.wait_exit(), 1);
        EXPECT_EQ(session.errors(), no_directory_lines(path, error));
        EXPECT_LOG(session.log_after_banner(), OPEN_PATH_LINE + got_path_line(path) + farewell());
    }
}

// A directory that exists but whose entries may not be read is no failure to
// open: it gives the "Current DIR" line, no entries, and the server goes on.
TEST_F(Listing, DirectoryWhoseEntriesMayNotBeReadListsNothing) {
    if (foreign_server()) GTEST_SKIP() << "needs the build's own server, run as another user";
    tree.make_dir("locked");
    tree.write_file("locked/a", std::string("x"));
    ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(tree.path("locked").c_str(), 0311), 0); // may enter, not read
    ServerHarness::Options options;
    options.link = LinkKind::tcp; // no socket file the other user must reach
    if (geteuid() == 0) {
        // Root reads every directory: run the server as nobody.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "as root this needs setpriv";
        std::string wrapped = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
        for (const std::string& word : server_command())
            wrapped += " " + word;
        setenv("IVADI_TEST_SERVER", wrapped.c_str(), 1);
        start(options);
        unsetenv("IVADI_TEST_SERVER");
    } else {
        start(options);
    }
    const std::string path = tree.path("locked");
    open_path(path);
    EXPECT_EQ(read_entry(), zero_record());
    server.send({CMD_READY});
    EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
    EXPECT_LOG(hang_up(),
               listing_header(path) + NULL_ENTRY_LINE + ready_line(0) + closed_by_peer_tail());
}

} // namespace
} // namespace e2e
