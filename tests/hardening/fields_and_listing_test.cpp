// SPDX-License-Identifier: MIT
// Text fields without their 0 byte and listings past the limits of the
// records and the cache, through the real executable.
#include "hardening_support.h"

#include <cerrno>
#include <dirent.h>
#include <map>

namespace hardening {
namespace {

using namespace e2e;

// The names of a directory in the order its enumeration yields them.
std::vector<std::string> enumeration_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

class Fields : public E2e {
  protected:
    void open_path(const std::string& path) {
        server.send(open_path_command(path));
        EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
    }
    // count read-entry exchanges at once; gives the records without acks.
    std::vector<Bytes> read_entries(size_t count) {
        server.send(Bytes(count, CMD_READ_ENTRY));
        Bytes replies = server.receive(count * (1 + sizeof(file_entry)));
        std::vector<Bytes> records;
        for (size_t at = 0; at < replies.size(); at += 1 + sizeof(file_entry)) {
            EXPECT_EQ(replies[at], ANS_READY);
            records.emplace_back(replies.begin() + at + 1,
                                 replies.begin() + at + 1 + sizeof(file_entry));
        }
        return records;
    }
};

// A name that fills its 1024-byte field names nothing: reading on past the
// field to a 0 byte would name the file "a" (".////...a"). The old file is
// closed as for any other name, and requests are answered with nothing.
TEST_F(Fields, NameWithoutZeroByteServesNoFile) {
    const Bytes content = pattern(100);
    tree.write_file("a", content);
    const std::string unended = "." + std::string(NAME_FIELD_SIZE - 2, '/') + "a";
    ASSERT_EQ(serve_file_command(unended).size(), 1 + NAME_FIELD_SIZE);
    start();
    serve(server, "a");
    lock(server);
    EXPECT_EQ(read_range(server, 0, 4), Bytes(content.begin(), content.begin() + 4));
    unlock(server);
    serve(server, unended);
    lock(server);
    server.send(request(0, 4)); // answered with nothing
    unlock(server);
    serve(server, unended); // the same unended name again: nothing more
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), SERVE_FILE_LINE + opened_line("a") + LOCK_FILE_LINE + read_line(0, 4) +
                              UNLOCK_FILE_LINE + SERVE_FILE_LINE + closed_line("a") +
                              LOCK_FILE_LINE + read_line(0, 4) + UNLOCK_FILE_LINE +
                              SERVE_FILE_LINE + ready_line(0) + closed_by_peer_tail());
}

// A path that fills its 4096-byte field is a directory that cannot be
// opened, though read on to a 0 byte it would name "." (".////...").
TEST_F(Fields, PathWithoutZeroByteEndsWithStatusOne) {
    const std::string unended = "." + std::string(PATH_FIELD_SIZE - 1, '/');
    start();
    open_path(unended);
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.errors(), no_directory_lines(unended, ENAMETOOLONG));
    EXPECT_LOG(server.log_after_banner(), OPEN_PATH_LINE + got_path_line(unended) + farewell());
}

// The first 2048 entries of the enumeration are listed, then the zero
// record; one line counts the rest.
TEST_F(Fields, MoreThan2048EntriesListTheFirst2048) {
    const size_t total = MAX_CACHED_FILES + 52;
    tree.make_dir("many");
    for (size_t i = 0; i < total; ++i)
        tree.write_file("many/" + std::to_string(i), "");
    std::vector<std::string> names = enumeration_order(tree.path("many"));
    ASSERT_EQ(names.size(), total);
    names.resize(MAX_CACHED_FILES);
    start();
    open_path("many");
    std::vector<Bytes> records = read_entries(MAX_CACHED_FILES + 2);
    ASSERT_EQ(records.size(), MAX_CACHED_FILES + 2);
    std::string entry_lines, sending_lines;
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(records[i], entry_record("many/" + names[i], 0, false)) << i;
        entry_lines += listed_line(names[i], 0, false);
        sending_lines += sending_entry_line("many/" + names[i]);
    }
    EXPECT_EQ(records[MAX_CACHED_FILES], zero_record());
    EXPECT_EQ(records[MAX_CACHED_FILES + 1], zero_record());
    EXPECT_LOG(hang_up(), listing_header("many") + entry_lines + logged(LOG_LISTING_FULL, 52) +
                              sending_lines + NULL_ENTRY_LINE + NULL_ENTRY_LINE +
                              closed_by_peer_tail());
}

// An entry whose full path does not fit the record's 1036-byte field, or the
// 4096-byte buffer it is formed in, is skipped with a line; never truncated.
TEST_F(Fields, EntriesWhosePathDoesNotFitAreSkipped) {
    struct Case {
        std::string dir;
        size_t path_size;                                // of the path sent: "././.../dir"
        std::vector<std::pair<std::string, bool>> names; // and whether listed
    };
    const Case cases[] = {
        // 801 + 1 + 233 = 1035 bytes fit with the 0 byte; one more does not.
        {"d", 801, {{std::string(233, 'f'), true}, {std::string(234, 'l'), false}}},
        // 4095 bytes fit the buffer but not the record; 4096 fit neither.
        {"e", 4001, {{std::string(93, 'b'), false}, {std::string(94, 'a'), false}}},
    };
    for (const Case& c : cases) {
        tree.make_dir(c.dir);
        for (const auto& name : c.names)
            tree.write_file(c.dir + "/" + name.first, "");
    }
    start();
    std::string log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::string path;
        while (path.size() + c.dir.size() < c.path_size)
            path += "./";
        path += c.dir;
        ASSERT_EQ(path.size(), c.path_size);
        std::map<std::string, bool> listed(c.names.begin(), c.names.end());
        open_path(path);
        log += listing_header(path);
        std::string sending;
        std::vector<Bytes> expected;
        for (const std::string& name : enumeration_order(tree.path(c.dir))) {
            if (!listed[name]) {
                log += logged(LOG_SKIPPED, name.c_str());
                continue;
            }
            log += listed_line(name, 0, false);
            sending += sending_entry_line(path + "/" + name);
            expected.push_back(entry_record(path + "/" + name, 0, false));
        }
        expected.push_back(zero_record());
        EXPECT_EQ(read_entries(expected.size()), expected);
        log += sending + NULL_ENTRY_LINE;
    }
    EXPECT_LOG(hang_up(), log + closed_by_peer_tail());
}

// The signed 32-bit size field of a file of 2 GiB or more holds 2^31 - 1,
// never a negative or wrapped value (sparse files keep this small on disk).
TEST_F(Fields, SizeOfAFileOf2GiBOrMoreIs2GiBMinusOne) {
    const struct {
        const char* name;
        uint64_t size;
        int32_t listed;
    } cases[] = {
        {"below", (1ull << 31) - 2, 0x7FFFFFFE},      {"top", (1ull << 31) - 1, 0x7FFFFFFF},
        {"two_gib", 1ull << 31, 0x7FFFFFFF},          {"three_gib", 3ull << 30, 0x7FFFFFFF},
        {"past_4_gib", (1ull << 32) + 5, 0x7FFFFFFF},
    };
    tree.make_dir("big");
    std::map<std::string, int32_t> expected;
    for (const auto& c : cases) {
        testing::AssertionResult made = make_sparse_file(tree.path("big/") + c.name, c.size, {});
        if (!made) GTEST_SKIP() << "the file system holds no such file: " << made.message();
        expected[std::string("big/") + c.name] = c.listed;
    }
    start();
    open_path("big");
    std::vector<Bytes> records = read_entries(std::size(cases) + 1);
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    EXPECT_EQ(records.back(), zero_record());
    records.pop_back();
    for (const Bytes& record : records) {
        std::string path = record_path(record);
        ASSERT_EQ(expected.count(path), 1u) << path;
        EXPECT_EQ(record, entry_record(path, expected[path], false)) << path;
    }
    std::string log = hang_up();
    for (const auto& c : cases)
        EXPECT_NE(log.find(std::string(c.name) + " " + std::to_string(c.listed) + " [FILE]\n"),
                  std::string::npos)
            << c.name;
}

} // namespace
} // namespace hardening
