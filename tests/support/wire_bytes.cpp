// SPDX-License-Identifier: MIT
#include "wire_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace e2e {

std::string hex_byte(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

Bytes bytes(std::initializer_list<uint8_t> values) {
    return Bytes(values);
}

// Longer text is cut at size and then has no 0 byte at its end: field("abc", 5) is 61 62 63 00 00,
// but field("abc", 2) is 61 62.
Bytes field(const std::string& text, size_t size) {
    Bytes data(size, 0);
    std::memcpy(data.data(), text.data(), std::min(text.size(), size));
    return data;
}

Bytes open_path_command(const std::string& path) {
    Bytes data{CMD_OPEN_PATH};
    Bytes path_field = field(path, PATH_FIELD_SIZE);
    data.insert(data.end(), path_field.begin(), path_field.end());
    return data;
}

Bytes serve_file_command(const std::string& name) {
    Bytes data{CMD_SERVE_FILE};
    Bytes name_field = field(name, NAME_FIELD_SIZE);
    data.insert(data.end(), name_field.begin(), name_field.end());
    return data;
}

// Both numbers go out little-endian, offset first: request(1, 0x200) begins 01 00 00 00 00 02 00
// 00.
Bytes request(uint32_t offset, uint32_t size) {
    Bytes data(sizeof(read_request));
    put_le32(data.data(), offset);
    put_le32(data.data() + 4, size);
    return data;
}

Bytes entry_record(const std::string& path, int32_t size, bool is_dir) {
    Bytes data(sizeof(file_entry), 0);
    // A path of ENTRY_PATH_SIZE bytes or more fills the field and leaves no 0 byte; a shorter one
    // is followed by the zeros the record was made with.
    std::memcpy(data.data(), path.data(), std::min(path.size(), ENTRY_PATH_SIZE));
    put_le32(data.data() + offsetof(file_entry, size), static_cast<uint32_t>(size));
    put_le32(data.data() + offsetof(file_entry, is_dir), is_dir ? 1 : 0);
    return data;
}

Bytes zero_record() {
    return Bytes(sizeof(file_entry), 0);
}

std::string record_path(const Bytes& record) {
    const char* text = reinterpret_cast<const char*>(record.data());
    // The bound stops the search at the end of the record or of the path field, so a path without
    // a 0 byte, or a short record, is not read past its end.
    return std::string(text, strnlen(text, std::min(record.size(), ENTRY_PATH_SIZE)));
}

std::string printable(const std::string& text) {
    std::string shown = "\"";
    // Taken as unsigned, bytes from 0x80 up compare as large values on every platform and are
    // escaped by the range test below: a tab shows as \x09, byte 0xE9 as \xE9.
    for (unsigned char c : text) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\\' || c == '"')
            shown += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7F)
            shown += "\\x" + hex_byte(c);
        else
            shown += static_cast<char>(c);
    }
    return shown + "\"";
}

} // namespace e2e
