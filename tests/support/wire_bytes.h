// SPDX-License-Identifier: MIT
// Building and checking the bytes of exchanges, from protocol.h's layouts.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<uint8_t> values);
// A fixed-size text field: text, then 0 bytes up to size.
Bytes field(const std::string& text, size_t size);
// The command byte followed by its text field (CMD_OPEN_PATH, CMD_SERVE_FILE).
Bytes open_path_command(const std::string& path);
Bytes serve_file_command(const std::string& name);
Bytes request(uint32_t offset, uint32_t size);
// A file_entry as the server sends it.
Bytes entry_record(const std::string& path, int32_t size, bool is_dir);
Bytes zero_record();
// The path held by a received record, up to its first 0 byte.
std::string record_path(const Bytes& record);

// A value shown with its unprintable bytes escaped, for failure messages.
std::string printable(const std::string& text);
// A byte as two upper-case hexadecimal digits.
std::string hex_byte(uint8_t byte);

} // namespace e2e
