// SPDX-License-Identifier: MIT
// The pure helpers behind the records: little-endian fields, path joining,
// the size clamp and entry encoding, at their boundaries.
#include "listing.h"
#include "protocol.h"
#include "test_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The first and last bytes fix the byte order: 0x12345678 must begin with 0x78 and end with 0x12.
// The middle bytes are checked only through the round trip.
TEST(WireHelpers, Le32RoundTripsAndIsLittleEndian) {
    const std::vector<uint32_t> values = {0,          1,          0x25,      0x7FFFFFFF,
                                          0x80000000, 0xFFFFFFFF, 0x12345678};
    for (uint32_t v : values) {
        uint8_t field[4];
        put_le32(field, v);
        EXPECT_EQ(field[0], v & 0xFF);
        EXPECT_EQ(field[3], v >> 24);
        EXPECT_EQ(get_le32(field), v);
    }
}

// The cases sit on both sides of the limit: 10 + 1 + 5 + 1 = 17 fits in 17 bytes but not in 16,
// and 4094 + 1 + 0 + 1 fills 4096 exactly, so one more name byte must fail.
TEST(WireHelpers, JoinPathFitsOnlyWithItsZeroByte) {
    struct Case {
        size_t dir_length, name_length, out_size;
        bool fits;
    };
    // "dir/name" needs dir + 1 + name + 1 bytes.
    const std::vector<Case> cases = {
        {10, 5, 17, true},         {10, 5, 16, false},     {10, 5, 18, true},
        {4094, 0, 4096, true},     {4094, 1, 4096, false}, {2000, 2094, 4096, true},
        {2000, 2095, 4096, false},
    };
    for (const Case& c : cases) {
        std::string dir(c.dir_length, 'd'), name(c.name_length, 'n');
        // Filled with 'x' so that a 0 in out[0] after a failed join can only have been written by
        // join_path.
        std::vector<char> out(c.out_size, 'x');
        bool fits = join_path(out.data(), out.size(), dir.c_str(), name.c_str());
        EXPECT_EQ(fits, c.fits) << c.dir_length << "+" << c.name_length << " in " << c.out_size;
        if (fits)
            EXPECT_EQ(std::string(out.data()), dir + "/" + name);
        else
            EXPECT_EQ(out[0], 0) << "a path that does not fit leaves nothing behind";
    }
}

// The separator is added even after a directory that already ends in one, and "." is not resolved.
TEST(WireHelpers, JoinPathKeepsSeparatorsAsGiven) {
    char out[64];
    ASSERT_TRUE(join_path(out, sizeof out, "/srv/x/", "a"));
    EXPECT_STREQ(out, "/srv/x//a");
    ASSERT_TRUE(join_path(out, sizeof out, ".", "b"));
    EXPECT_STREQ(out, "./b");
}

// Sizes above the limit must stay at 0x7FFFFFFF. Merely keeping the low 32 bits would turn
// 0x100000000 into 0, and a negative size has to become 0.
TEST(WireHelpers, EntrySizeClampsAtTheSigned32BitLimit) {
    const std::vector<std::pair<int64_t, int32_t>> cases = {
        {0, 0},
        {1, 1},
        {0x7FFFFFFE, 0x7FFFFFFE},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x80000000LL, 0x7FFFFFFF},
        {0x100000000LL, 0x7FFFFFFF},
        {0x17FFFFFFFLL, 0x7FFFFFFF},
        {-1, 0},
    };
    for (auto [size, field] : cases)
        EXPECT_EQ(clamp_entry_size(size), field) << size;
}

TEST(WireHelpers, EncodeEntryLaysOutTheRecord) {
    file_entry entry;
    // The 0xEE fill exposes each byte that encode_entry leaves unwritten, including the rest of
    // the path field.
    std::memset(&entry, 0xEE, sizeof entry);
    encode_entry(entry, "/srv/x/a", 0x01020304, true);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry.path), "/srv/x/a");
    // "/srv/x/a" is 8 characters long, so everything from index 8 on must be 0.
    for (size_t i = 8; i < ENTRY_PATH_SIZE; ++i)
        ASSERT_EQ(entry.path[i], 0) << i;
    // The size 0x01020304 is stored as 4 3 2 1, is_dir as 1 0 0 0, and four 0 bytes follow. The
    // comparison starts at entry.size and runs on through the fields after it, so it also checks
    // their order.
    const uint8_t tail[12] = {4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(entry.size, tail, sizeof tail), 0);

    std::string longest(ENTRY_PATH_SIZE - 1, 'p');
    // The same record is used again with is_dir still 1 from the first call, so the 0 expected
    // below shows that the field is rewritten.
    encode_entry(entry, longest.c_str(), 0, false);
    EXPECT_EQ(entry.path[ENTRY_PATH_SIZE - 1], 0) << "the longest path keeps its 0 byte";
    EXPECT_EQ(get_le32(entry.is_dir), 0u);
}

} // namespace
