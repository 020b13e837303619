// SPDX-License-Identifier: MIT
// The read-entry exchange through the device link over the fake library:
// the acknowledge and the record leave as one write, after the log line,
// which also stands before the error when that write fails.
#include "captured_log.h"
#include "expected_log.h"
#include "fake_ftd2xx.h"
#include "listing.h"
#include "test_hooks.h"
#include "verer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct ReadEntryCase {
    bool listed;      // one entry is listed, else the zero record goes
    bool write_fails; // the library write fails
};

TEST(ReadEntry, AcknowledgeAndRecordAreOneWriteAfterTheLogLine) {
    char dir[] = "/tmp/read-entry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/a";
    std::fclose(std::fopen(file.c_str(), "w"));

    for (const ReadEntryCase c : {ReadEntryCase{false, false}, ReadEntryCase{true, false},
                                  ReadEntryCase{false, true}, ReadEntryCase{true, true}}) {
        SCOPED_TRACE(std::to_string(c.listed) + std::to_string(c.write_fails));
        fake_reset();
        reset_listing_for_tests();
        testing::internal::CaptureStdout();
        ASSERT_EQ(verer_open(), 0);
        if (c.listed) {
            std::snprintf(getCurPath(), PATH_FIELD_SIZE, "%s", dir);
            cache_path();
        }
        fake().calls.clear();
        fake().fail_call = c.write_fails ? "FT_Write" : "";
        std::string line = c.listed ? e2e::sending_entry_line(file) : e2e::NULL_ENTRY_LINE;
        std::string log_before = captured_log();
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            handle_read_entry(CMD_READ_ENTRY);
        } catch (const ProcessExit& exit) {
            status = exit.status;
        }
        std::string log = captured_log();

        ASSERT_EQ(fake().calls.size(), c.write_fails ? 2u : 1u); // the write, then a close
        EXPECT_EQ(fake().calls[0].name, "FT_Write");
        EXPECT_EQ(fake().calls[0].count, 1 + sizeof(file_entry));
        std::vector<uint8_t> expected = {ANS_READY};
        const file_entry record = c.listed ? listed_entry(0) : file_entry{};
        expected.insert(expected.end(), record.path, record.path + sizeof record);
        if (!c.write_fails) {
            EXPECT_EQ(fake().written, expected);
        }
        EXPECT_EQ(status, c.write_fails ? -1 : 0);
        EXPECT_EQ(log, c.write_fails ? line + VERER_WRITE_ERROR : line);
        verer_close();
    }
    std::remove(file.c_str());
    rmdir(dir);
}

} // namespace
