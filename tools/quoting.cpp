// SPDX-License-Identifier: MIT
#include "quoting.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace client_quoting {

namespace {

// The length of the UTF-8 sequence of a printable character at text[at]; 0
// for a byte that must be escaped.
size_t printable_length(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
    uint32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    bool c1 = code < 0xA0;
    bool reflows = code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                   (code >= 0x2066 && code <= 0x2069); // line breaks, direction overrides
    if (overlong || surrogate || c1 || reflows || code > 0x10FFFF) return 0;
    return length;
}

// Bytes that mean nothing to a shell wherever they stand in a word.
bool is_safe_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("%+,-./:@_", c) != nullptr;
}

// Printable text beyond ASCII means nothing to a shell either; every other
// byte (a blank, a quote, $, `, a glob, a brace, ~, =, a control byte,
// invalid UTF-8) is quoted.
bool needs_quoting(const std::string& path) {
    if (path.empty()) return true;
    for (size_t at = 0; at < path.size();) {
        size_t length = printable_length(path, at);
        bool safe =
            static_cast<unsigned char>(path[at]) < 0x80 ? is_safe_ascii(path[at]) : length > 0;
        if (!safe) return true;
        at += length;
    }
    return false;
}

std::string escaped(unsigned char byte) {
    switch (byte) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default: {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", byte);
        return octal;
    }
    }
}

} // namespace

std::string shown_path(const std::string& path) {
    if (!needs_quoting(path)) return path;
    enum { plain, dollar, outside } part = plain;
    std::string shown = "'";
    for (size_t at = 0; at < path.size();) {
        size_t length = printable_length(path, at);
        if (length == 0) {
            if (part != dollar) shown += part == plain ? "'$'" : "$'";
            part = dollar;
            shown += escaped(static_cast<unsigned char>(path[at]));
            ++at;
        } else if (path[at] == '\'') {
            if (part != outside) shown += "'";
            part = outside;
            shown += "\\'";
            ++at;
        } else {
            if (part == dollar) shown += "''";
            if (part == outside) shown += "'";
            part = plain;
            shown.append(path, at, length);
            at += length;
        }
    }
    if (part != outside) shown += "'";
    return shown;
}

} // namespace client_quoting
