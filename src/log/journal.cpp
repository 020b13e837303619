// SPDX-License-Identifier: MIT
#include "journal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

bool is_continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// Noncharacters (U+FDD0 to U+FDEF, and the last two of every plane) are
// well-formed UTF-8, yet the journal stores a line that holds one as binary.
bool is_noncharacter(const unsigned char* s, size_t length) {
    uint32_t c = s[0] & (0xff >> (length + 1));
    for (size_t i = 1; i < length; ++i)
        c = (c << 6) | (s[i] & 0x3f);
    return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

// The length of the well-formed UTF-8 sequence that starts at s, of at most
// size bytes, for a character past the C1 controls (U+00A0 and up) that the
// journal keeps as text; 0 when there is none. Overlong forms, surrogates,
// values past U+10FFFF and noncharacters are not taken.
size_t utf8_sequence_length(const unsigned char* s, size_t size) {
    unsigned char lead = s[0];
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || size < length) return 0;
    for (size_t i = 1; i < length; ++i)
        if (!is_continuation(s[i])) return 0;
    unsigned char second = s[1];
    if (lead == 0xc2 && second < 0xa0) return 0; // a C1 control
    if (lead == 0xe0 && second < 0xa0) return 0; // overlong
    if (lead == 0xed && second > 0x9f) return 0; // a surrogate
    if (lead == 0xf0 && second < 0x90) return 0; // overlong
    if (lead == 0xf4 && second > 0x8f) return 0; // past U+10FFFF
    return length >= 3 && is_noncharacter(s, length) ? 0 : length;
}

// Past one conversion of a printf format; at is its '%'.
const char* past_conversion(const char* at) {
    const char* p = at + 1;
    p += std::strspn(p, "-+ #0");
    p += std::strspn(p, "0123456789*");
    if (*p == '.') {
        ++p;
        p += std::strspn(p, "0123456789*");
    }
    p += std::strspn(p, "hlLqjzt");
    return *p != '\0' ? p + 1 : p;
}

// What the fields are read as: one character, kept as it is, or one byte
// that is shown escaped.
struct Unit {
    size_t length;
    bool escaped;
};

// The unit at message[i], the fields ending at end. Escaped: a control
// byte, a byte that is no part of a well-formed UTF-8 character (the journal
// would store the line as binary), one of a C1 control's two bytes, a
// backslash (so that an escape reads back as one) and a '<' that starts the
// line (the journal would take "<0>" there as the line's priority).
Unit unit_at(const char* message, size_t i, size_t end) {
    auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) return {1, is_control(c) || c == '\\' || (i == 0 && c == '<')};
    size_t length =
        utf8_sequence_length(reinterpret_cast<const unsigned char*>(message) + i, end - i);
    return length > 0 ? Unit{length, false} : Unit{1, true};
}

char short_escape(unsigned char c) {
    return c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c == '\\' ? '\\' : '\0';
}

size_t escaped_size(unsigned char c) {
    return short_escape(c) != '\0' ? 2 : 4;
}

// Appends c escaped at out[at]; gives the new end.
size_t put_escaped(char* out, size_t at, unsigned char c) {
    static const char HEX[] = "0123456789abcdef";
    out[at++] = '\\';
    if (short_escape(c) != '\0') {
        out[at++] = short_escape(c);
        return at;
    }
    out[at++] = 'x';
    out[at++] = HEX[c >> 4];
    out[at++] = HEX[c & 0xf];
    return at;
}

} // namespace

#ifdef _WIN32
bool is_journal_stream(int) {
    return false;
}
#else
bool is_journal_stream(int fd) {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long device = std::strtoull(value, &end, 10);
    if (end == value || *end != ':' || errno != 0) return false;
    const char* inode_text = end + 1;
    unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0' || errno != 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}
#endif

FormatEnds format_ends(const char* format) {
    FormatEnds ends;
    const char* first = std::strchr(format, '%');
    if (first == nullptr) return ends;
    const char* after_last = first;
    for (const char* at = first; at != nullptr; at = std::strchr(after_last, '%'))
        after_last = past_conversion(at);
    ends.head = static_cast<size_t>(first - format);
    ends.tail = std::strlen(after_last);
    ends.has_fields = true;
    return ends;
}

size_t escape_fields(FormatEnds ends, const char* message, size_t length, char* out, size_t room) {
    if (!ends.has_fields || length < ends.head + ends.tail) return 0;
    size_t fields_end = length - ends.tail;
    bool any = false;
    for (size_t i = ends.head; i < fields_end && !any;) {
        Unit unit = unit_at(message, i, fields_end);
        any = unit.escaped;
        i += unit.length;
    }
    if (!any || room <= ends.head + ends.tail) return 0;
    std::memcpy(out, message, ends.head);
    size_t at = ends.head, fields_room = room - ends.tail;
    for (size_t i = ends.head; i < fields_end;) {
        Unit unit = unit_at(message, i, fields_end);
        auto c = static_cast<unsigned char>(message[i]);
        if (at + (unit.escaped ? escaped_size(c) : unit.length) > fields_room) break;
        if (unit.escaped) {
            at = put_escaped(out, at, c);
        } else {
            std::memcpy(out + at, message + i, unit.length);
            at += unit.length;
        }
        i += unit.length;
    }
    std::memcpy(out + at, message + fields_end, ends.tail);
    return at + ends.tail;
}

void end_read_line_for_journal(char* text, size_t length) {
    if (length > 0 && text[length - 1] == '\r') text[length - 1] = '\n';
}
