// SPDX-License-Identifier: MIT
// The journal's escaping of a log line's fields, alone: a formatted line in,
// the text the journal gets out.
#include "journal.h"
#include "log_texts.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The line that format and its arguments make, as the journal gets it; room
// is what the escaped copy may take.
__attribute__((format(printf, 2, 3))) std::string for_journal(size_t room, const char* format,
                                                              ...) {
    char line[512], escaped[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof line || room > sizeof escaped)
        return "(line too long for the test)";
    size_t out =
        escape_fields(format_ends(format), line, static_cast<size_t>(length), escaped, room);
    return out == 0 ? std::string(line, static_cast<size_t>(length)) : std::string(escaped, out);
}

std::string for_journal(const char* format, const std::string& field) {
    return for_journal(512, format, field.c_str());
}

TEST(Journal, FieldsAreEscapedAndTheFormatsOwnTextIsNot) {
    struct Case {
        const char* format;
        std::string field, expected;
    };
    const Case cases[] = {
        {LOG_OPENED_FILE, "plain.iso", "Opened File plain.iso\n"},
        {LOG_OPENED_FILE, "a\nb\rc\td", "Opened File a\\nb\\rc\\td\n"},
        {LOG_OPENED_FILE, "\x01\x1b[1m\x7f", "Opened File \\x01\\x1b[1m\\x7f\n"},
        {LOG_OPENED_FILE, "\n<0>forged", "Opened File \\n<0>forged\n"},
        // The listed line starts with the name: a '<' there would be the
        // line's priority. Anywhere else it is plain text.
        {LOG_CURRENT_DIR, "<0>", "Current DIR: <0>\n"},
        {"%s\n", "<0>x", "\\x3c0>x\n"},
        {"%s\n", "x<0>", "x<0>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(for_journal(c.format, c.field), c.expected);
    }
}

// The journal stores a line as binary unless it is printable UTF-8: each
// byte of no well-formed character, and each of a C1 control's two bytes, is
// escaped; a backslash is doubled so that "\n" in a name stays apart from a
// line end.
TEST(Journal, FieldsBecomePrintableUtf8ThatReadsBack) {
    struct Case {
        const char* what;
        std::string field, expected;
    };
    const Case cases[] = {
        {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"Latin-1", "caf\xe9-latin1.txt", "caf\\xe9-latin1.txt"},
        {"0xff", "bad-\xff.bin", "bad-\\xff.bin"},
        {"C1 control",
         "a\xc2\x9b"
         "b",
         "a\\xc2\\x9bb"},
        {"last C1 control", "\xc2\x9f", "\\xc2\\x9f"},
        {"a lone continuation byte", "\x80x", "\\x80x"},
        {"overlong", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"noncharacters U+FDD0, U+FDEF, U+FFFE, U+10FFFF",
         "\xef\xb7\x90 \xef\xb7\xaf \xef\xbf\xbe \xf4\x8f\xbf\xbf",
         "\\xef\\xb7\\x90 \\xef\\xb7\\xaf \\xef\\xbf\\xbe \\xf4\\x8f\\xbf\\xbf"},
        {"next to the noncharacters U+FDCF, U+FDF0, U+FFFD, U+1FFFD",
         "\xef\xb7\x8f \xef\xb7\xb0 \xef\xbf\xbd \xf0\x9f\xbf\xbd",
         "\xef\xb7\x8f \xef\xb7\xb0 \xef\xbf\xbd \xf0\x9f\xbf\xbd"},
        {"cut short", "x\xe2\x82", "x\\xe2\\x82"},
        {"cut short by a plain byte", "\xe2\x82x", "\\xe2\\x82x"},
        {"backslash", "report\\nfinal.txt", "report\\\\nfinal.txt"},
        {"line end", "report\nfinal.txt", "report\\nfinal.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(for_journal(LOG_OPENED_FILE, c.field), "Opened File " + c.expected + "\n");
    }
}

TEST(Journal, EveryFieldOfALineIsEscaped) {
    EXPECT_EQ(for_journal(512, LOG_LISTED, "<a\n", 3, "FI\tLE"), "\\x3ca\\n 3 [FI\\tLE]\n");
    EXPECT_EQ(for_journal(512, LOG_GOT_PATH, 3, "a\nbcd"), "Got path: a\\nb\n");
}

// Fields cut where the room ends, never in an escape; the format's tail kept.
TEST(Journal, FieldsOutOfRoomAreCutAndTheTailKept) {
    // "Opened File " is 12 bytes and "\n" 1.
    EXPECT_EQ(for_journal(20, LOG_OPENED_FILE, "ab\ncdefgh"), "Opened File ab\\ncde\n");
    EXPECT_EQ(for_journal(17, LOG_OPENED_FILE, "ab\ncdefgh"), "Opened File ab\\n\n");
    EXPECT_EQ(for_journal(15, LOG_OPENED_FILE, "ab\ncdefgh"), "Opened File ab\n");
    // A character is never split.
    EXPECT_EQ(for_journal(17, LOG_OPENED_FILE, "\n\xc3\xa9"), "Opened File \\n\xc3\xa9\n");
    EXPECT_EQ(for_journal(16, LOG_OPENED_FILE, "\n\xc3\xa9"), "Opened File \\n\n");
}

TEST(Journal, TheReadLineEndsInALineFeed) {
    std::string line = "Read File: offset 00000000, size 1          \r";
    end_read_line_for_journal(&line[0], line.size());
    EXPECT_EQ(line, "Read File: offset 00000000, size 1          \n");
    std::string plain = "Got Ready?\n";
    end_read_line_for_journal(&plain[0], plain.size());
    EXPECT_EQ(plain, "Got Ready?\n");
}

TEST(Journal, FormatEndsAreTheTextAroundTheConversions) {
    struct Case {
        const char* format;
        size_t head, tail;
        bool has_fields;
    };
    const Case cases[] = {
        {"no fields\n", 0, 0, false}, {"a %s b\n", 2, 3, true},
        {"%s %i [%s]\n", 0, 2, true}, {"x %-08.3lx|%.*s|%%\n", 2, 1, true},
        {"%zu", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        FormatEnds ends = format_ends(c.format);
        EXPECT_EQ(ends.has_fields, c.has_fields);
        if (!c.has_fields) continue;
        EXPECT_EQ(ends.head, c.head);
        EXPECT_EQ(ends.tail, c.tail);
    }
}

// The journal is the stream whose device and inode JOURNAL_STREAM names,
// exactly; a redirect elsewhere or a value of another form is no journal.
TEST(Journal, IsTheStreamThatJournalStreamNames) {
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    int fd = fileno(stream);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string device = std::to_string(static_cast<unsigned long long>(st.st_dev));
    const std::string inode = std::to_string(static_cast<unsigned long long>(st.st_ino));
    struct Case {
        std::optional<std::string> value;
        bool journal;
    };
    const Case cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino) + 1), false},
        {device + ":" + inode + "x", false},
        {device + ":", false},
        {":" + inode, false},
        {"journal", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value)
            setenv("JOURNAL_STREAM", c.value->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(is_journal_stream(fd), c.journal);
    }
    unsetenv("JOURNAL_STREAM");
    std::fclose(stream);
}

} // namespace
