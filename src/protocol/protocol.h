// SPDX-License-Identifier: MIT
// The one definition of the link protocol's wire: command bytes, the
// acknowledge, field sizes and the two fixed records with their
// little-endian helpers. The server, the adapter library, ivadi-client, the bench,
// the fuzzer and the tests all take them from here. The lines the programs
// print are in log_texts.h (the server and the device link) and
// adapter_library_texts.h (the adapter library).
//
// Integers on the wire are 32-bit little-endian. Records are byte arrays, so
// no buffer is ever cast to a wider type; get_le32 and put_le32 read and
// write their integer fields.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Command bytes and the acknowledge ---

inline constexpr uint8_t CMD_UNLOCK = 0x00;     // then one byte, discarded; no reply
inline constexpr uint8_t CMD_READY = 0x15;      // answered by ANS_READY alone
inline constexpr uint8_t CMD_OPEN_PATH = 0x16;  // then a PATH_FIELD_SIZE path
inline constexpr uint8_t CMD_READ_ENTRY = 0x17; // answered by one file_entry
inline constexpr uint8_t CMD_SERVE_FILE = 0x18; // then a NAME_FIELD_SIZE name
inline constexpr uint8_t CMD_LOCK_FILE = 0x19;  // then read_requests up to one of size 0

// Sent first in reply to each of CMD_READY .. CMD_LOCK_FILE.
inline constexpr uint8_t ANS_READY = 0x25;

// --- Fields and records ---

inline constexpr size_t PATH_FIELD_SIZE = 4096;  // CMD_OPEN_PATH payload
inline constexpr size_t NAME_FIELD_SIZE = 1024;  // CMD_SERVE_FILE payload
inline constexpr size_t ENTRY_PATH_SIZE = 1036;  // path field of a file_entry
inline constexpr size_t MAX_CACHED_FILES = 2048; // records one listing holds

struct file_entry {
    uint8_t path[ENTRY_PATH_SIZE]; // full path "%s/%s", 0-ended, 0-padded
    uint8_t size[4];               // signed 32-bit LE size, 0 if stat failed
    uint8_t is_dir[4];             // 32-bit LE: 1 for a directory, else 0
    uint8_t reserved[4];           // always 0
};
static_assert(sizeof(file_entry) == 1048, "file_entry is 1048 bytes on the wire");
static_assert(offsetof(file_entry, size) == 1036, "file_entry size field at 1036");
static_assert(offsetof(file_entry, is_dir) == 1040, "file_entry directory flag at 1040");
static_assert(offsetof(file_entry, reserved) == 1044, "file_entry reserved word at 1044");

struct read_request {
    uint8_t offset[4]; // 32-bit LE byte position from the start of the file
    uint8_t size[4];   // 32-bit LE byte count; 0 ends the locked state
};
static_assert(sizeof(read_request) == 8, "read_request is 8 bytes on the wire");
static_assert(offsetof(read_request, size) == 4, "read_request size field at 4");

inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}
