// SPDX-License-Identifier: MIT
#include "journal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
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

// A control byte anywhere in the fields, and a '<' that starts the line: the
// journal would take "<0>" there as the line's priority.
bool needs_escape(const char* message, size_t i) {
    auto c = static_cast<unsigned char>(message[i]);
    return is_control(c) || (i == 0 && c == '<');
}

size_t escaped_size(unsigned char c) {
    return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

size_t put_plain(char* out, size_t at, unsigned char c) {
    out[at] = static_cast<char>(c);
    return at + 1;
}

// Appends c escaped at out[at]; gives the new end.
size_t put_escaped(char* out, size_t at, unsigned char c) {
    static const char HEX[] = "0123456789abcdef";
    out[at++] = '\\';
    if (c == '\n' || c == '\r' || c == '\t') {
        out[at++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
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
    for (size_t i = ends.head; i < fields_end && !any; ++i)
        any = needs_escape(message, i);
    if (!any || room <= ends.head + ends.tail) return 0;
    std::memcpy(out, message, ends.head);
    size_t at = ends.head, fields_room = room - ends.tail;
    for (size_t i = ends.head; i < fields_end; ++i) {
        bool escape = needs_escape(message, i);
        auto c = static_cast<unsigned char>(message[i]);
        if (at + (escape ? escaped_size(c) : 1) > fields_room) break;
        at = escape ? put_escaped(out, at, c) : put_plain(out, at, c);
    }
    std::memcpy(out + at, message + fields_end, ends.tail);
    return at + ends.tail;
}

void end_read_line_for_journal(char* text, size_t length) {
    if (length > 0 && text[length - 1] == '\r') text[length - 1] = '\n';
}
