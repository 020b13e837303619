// SPDX-License-Identifier: MIT
#include "quoting.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace client_quoting {

namespace {

// The length of the valid UTF-8 sequence beyond ASCII at text[at], whose
// character is then code; 0 for a byte that starts none.
size_t utf8_length(const std::string& text, size_t at, uint32_t& code) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
    code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

// C1 controls, line breaks and direction overrides act on a terminal.
bool is_printable_beyond_ascii(uint32_t code) {
    bool c1 = code < 0xA0;
    bool reflows = code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                   (code >= 0x2066 && code <= 0x2069);
    return !c1 && !reflows;
}

// The length of the UTF-8 sequence of a printable character at text[at]; 0
// for a byte that must be escaped.
size_t printable_length(const std::string& text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    uint32_t code = 0;
    size_t length = utf8_length(text, at, code);
    return length > 0 && is_printable_beyond_ascii(code) ? length : 0;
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

#ifdef _WIN32
// --- For cmd and PowerShell ---

// Characters that mean nothing to cmd or PowerShell wherever they stand in
// a word.
bool is_safe_for_cmd(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("+-./:\\_~", c) != nullptr;
}

enum class CmdForm { plain, quoted, unreadable };

// Whether path is shown as it is, in double quotes, or not for cmd at all:
// no quoting keeps a '"' (it ends the quotes, in PowerShell so do the
// typographic double quotes), and no form of a control character can be
// typed. A byte beyond ASCII that starts no valid UTF-8 sequence is a
// character of the code page, in which Windows gives names.
CmdForm cmd_form_of(const std::string& path) {
    CmdForm form = path.empty() ? CmdForm::quoted : CmdForm::plain;
    for (size_t at = 0; at < path.size();) {
        unsigned char byte = static_cast<unsigned char>(path[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F || byte == '"') return CmdForm::unreadable;
            if (!is_safe_for_cmd(path[at])) form = CmdForm::quoted;
            ++at;
            continue;
        }
        uint32_t code = 0;
        size_t length = utf8_length(path, at, code);
        if (length == 0) {
            ++at;
            continue;
        }
        bool double_quote = code >= 0x201C && code <= 0x201E;
        if (double_quote || !is_printable_beyond_ascii(code)) return CmdForm::unreadable;
        at += length;
    }
    return form;
}

// part in double quotes. A program reads a '\\' before a '"' as escaping
// it, so the '\\'s that end part are doubled: 2n of them before a '"'
// read as n.
std::string in_double_quotes(const std::string& part) {
    size_t backslashes = part.size() - (part.find_last_not_of('\\') + 1);
    return '"' + part + std::string(backslashes, '\\') + '"';
}

std::string shown_for_cmd(const std::string& path) {
    // cmd replaces %NAME% with a variable even inside double quotes, so
    // each '%' stands between quoted parts: what lies between two '%'s
    // then holds a '"', which no variable's name does.
    std::string shown;
    for (size_t from = 0;;) {
        size_t percent = path.find('%', from);
        shown += in_double_quotes(path.substr(from, percent - from));
        if (percent == std::string::npos) return shown;
        shown += '%';
        from = percent + 1;
    }
}

#endif

std::string shown_for_unix_shell(const std::string& path) {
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

} // namespace

std::string shown_path(const std::string& path) {
#ifdef _WIN32
    switch (cmd_form_of(path)) {
    case CmdForm::plain:
        return path;
    case CmdForm::quoted:
        return shown_for_cmd(path);
    case CmdForm::unreadable:
        break;
    }
#endif
    return shown_for_unix_shell(path);
}

} // namespace client_quoting
