// SPDX-License-Identifier: MIT
// Names as the Windows program takes them, under wine:
// - names outside the ANSI code page (code page 1252 under LC_ALL=C.UTF-8,
//   which CMake sets): such an entry is listed by its 8.3 short name, and
//   that name opens it, a file or a directory; a name that the code page
//   holds is listed as it is;
// - names that end in dots or a blank reach their own file, and full paths
//   past the 260 characters of a plain Windows path are listed and served,
//   both as on Linux, with "." and ".." still worked out.
//
// Environment (set by CMake): IVADI_TEST_SERVER ("wine .../ivadi-serve.exe"),
// IVADI_TEST_LINK=tcp, IVADI_TEST_CRLF=1, WINEPREFIX.
#include "e2e_fixture.h"

#include <algorithm>
#include <cstring>

namespace e2e {
namespace {

class Names : public E2e {};

// Greek, Cyrillic, Han and Thai: no ANSI code page holds all four.
const std::string OTHER_SCRIPTS = "\xCE\xB1\xD0\xB1\xE4\xB8\xAD\xE0\xB9\x84"; // UTF-8

// The bare name that a listed path ends in.
std::string bare_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool is_short_name(const std::string& name) {
    size_t dot = name.find('.');
    size_t stem = dot == std::string::npos ? name.size() : dot;
    return name.find('~') != std::string::npos && stem <= 8 && name.size() - stem <= 4;
}

std::vector<client_side::Entry> sorted_listing(client_side::Connection& link,
                                               const std::string& dir) {
    std::vector<client_side::Entry> entries;
    client_side::Status listed = client_side::list_directory(link, dir, entries);
    EXPECT_TRUE(listed.ok()) << listed.error;
    std::sort(
        entries.begin(), entries.end(),
        [](const client_side::Entry& a, const client_side::Entry& b) { return a.path < b.path; });
    return entries;
}

std::string fetch(client_side::Connection& link, const std::string& path, int32_t size) {
    if (!client_side::serve_file(link, path).ok()) return "(not opened)";
    std::string data;
    auto sink = [&](const uint8_t* bytes, size_t count) {
        data.append(reinterpret_cast<const char*>(bytes), count);
        return client_side::Status{};
    };
    client_side::Status got =
        client_side::fetch_range(link, 0, static_cast<uint64_t>(size), 4096, sink);
    return got.ok() ? data : "(read failed: " + got.error + ")";
}

TEST_F(Names, NamesOutsideTheCodePageAreListedByTheirShortNames) {
    tree.make_dir("n");
    tree.write_file("n/plain.txt", "plain");
    tree.write_file("n/caf\xC3\xA9.txt", "latin"); // é is in code page 1252
    tree.write_file("n/" + OTHER_SCRIPTS + ".txt", "other scripts");
    tree.make_dir("n/" + OTHER_SCRIPTS);
    tree.write_file("n/" + OTHER_SCRIPTS + "/inner.txt", "inside");
    const std::string dir = tree.path("n");
    start();
    client_side::Connection& link = server.link();

    std::vector<client_side::Entry> entries = sorted_listing(link, dir);
    ASSERT_EQ(entries.size(), 4u);
    // Sorted: the two short names (upper case and '~') come first.
    const client_side::Entry &short_dir = entries[0].is_dir ? entries[0] : entries[1],
                             &short_file = entries[0].is_dir ? entries[1] : entries[0];
    EXPECT_TRUE(short_dir.is_dir);
    EXPECT_TRUE(is_short_name(bare_name(short_dir.path))) << short_dir.path;
    EXPECT_TRUE(is_short_name(bare_name(short_file.path))) << short_file.path;
    EXPECT_EQ(short_file.size, 13);
    EXPECT_EQ(entries[2].path, dir + "/caf\xE9.txt");
    EXPECT_EQ(entries[3].path, dir + "/plain.txt");

    EXPECT_EQ(fetch(link, short_file.path, short_file.size), "other scripts");
    EXPECT_EQ(fetch(link, entries[2].path, entries[2].size), "latin");
    std::vector<client_side::Entry> inner = sorted_listing(link, short_dir.path);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].path, short_dir.path + "/inner.txt");
    EXPECT_EQ(fetch(link, inner[0].path, inner[0].size), "inside");

    std::string log = hang_up();
    EXPECT_NE(log.find(listed_line(bare_name(short_file.path), 13, false)), std::string::npos)
        << printable(log);
    EXPECT_NE(log.find(listed_line(bare_name(short_dir.path), 0, true)), std::string::npos)
        << printable(log);
    const std::string skip_reason = std::strstr(LOG_SKIPPED_NAME, "%s") + 2;
    EXPECT_EQ(log.find(skip_reason), std::string::npos) << printable(log);
}

// Names that a plain Windows path would trim to another: "..." to its
// folder, "sub." to "sub", "blank " to "blank".
TEST_F(Names, NamesEndingInDotsOrABlankReachTheirOwnFiles) {
    tree.make_dir("d");
    tree.write_file("d/...", "three dots");
    tree.write_file("d/blank ", "one blank");
    tree.make_dir("d/sub.");
    tree.write_file("d/sub./inner.txt", "inside");
    tree.make_dir("d/sub"); // what "sub." would be trimmed to
    const std::string dir = tree.path("d");
    start();
    client_side::Connection& link = server.link();

    std::vector<client_side::Entry> entries = sorted_listing(link, dir);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].path, dir + "/...");
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_EQ(entries[0].size, 10);
    EXPECT_EQ(entries[1].path, dir + "/blank ");
    EXPECT_EQ(entries[1].size, 9);
    EXPECT_EQ(entries[2].path, dir + "/sub");
    EXPECT_EQ(entries[3].path, dir + "/sub.");
    EXPECT_TRUE(entries[3].is_dir);

    EXPECT_EQ(fetch(link, dir + "/...", 10), "three dots");
    EXPECT_EQ(fetch(link, dir + "/blank ", 9), "one blank");
    std::vector<client_side::Entry> inner = sorted_listing(link, dir + "/sub.");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].path, dir + "/sub./inner.txt");
    // Relative to the working directory (the tree's root), through "." and
    // "..", with both separators.
    EXPECT_EQ(fetch(link, "d\\sub./.\\..\\...", 10), "three dots");
    EXPECT_EQ(fetch(link, "d/sub./inner.txt", 6), "inside");

    std::string log = hang_up();
    EXPECT_NE(log.find(listed_line("...", 10, false)), std::string::npos) << printable(log);
    EXPECT_NE(log.find(listed_line("sub.", 0, true)), std::string::npos) << printable(log);
}

TEST_F(Names, FullPathsPast260CharactersAreListedAndServed) {
    const std::string folder(60, 'f');
    std::string deep = "long";
    for (int i = 0; i < 5; ++i)
        deep += "/" + folder + std::to_string(i);
    tree.make_dir("long");
    for (size_t at = deep.find('/', 5); at != std::string::npos; at = deep.find('/', at + 1))
        tree.make_dir(deep.substr(0, at));
    tree.make_dir(deep);
    tree.write_file(deep + "/file.txt", "far down");
    const std::string dir = tree.path(deep);
    ASSERT_GT(dir.size() + std::strlen("/file.txt"), 300u);
    start();
    client_side::Connection& link = server.link();

    std::vector<client_side::Entry> entries = sorted_listing(link, dir);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, dir + "/file.txt");
    EXPECT_EQ(entries[0].size, 8);
    EXPECT_EQ(fetch(link, dir + "/file.txt", 8), "far down");
    EXPECT_EQ(fetch(link, deep + "/file.txt", 8), "far down"); // relative, 300 characters too
    // The deepest folder, listed in its parent: a folder, found by its long path.
    std::vector<client_side::Entry> parent = sorted_listing(link, dir + "/..");
    ASSERT_EQ(parent.size(), 1u);
    EXPECT_EQ(parent[0].path, dir + "/../" + folder + "4");
    EXPECT_TRUE(parent[0].is_dir);

    std::string log = hang_up();
    EXPECT_NE(log.find(logged(LOG_CURRENT_DIR, dir.c_str())), std::string::npos) << printable(log);
}

} // namespace
} // namespace e2e
