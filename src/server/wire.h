// The byte stream between server and client: command bytes, sizes and the two
// fixed records. Integers on the wire are 32-bit little-endian; records are
// byte arrays so that no buffer is ever cast to a wider type.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t CMD_UNLOCK = 0x00;
constexpr uint8_t CMD_READY = 0x15;
constexpr uint8_t CMD_OPEN_PATH = 0x16;
constexpr uint8_t CMD_READ_ENTRY = 0x17;
constexpr uint8_t CMD_SERVE_FILE = 0x18;
constexpr uint8_t CMD_LOCK_FILE = 0x19;

extern const uint8_t ANS_READY; // 0x25, sent first in reply to 0x15..0x19

constexpr size_t PATH_FIELD_SIZE = 4096;  // CMD_OPEN_PATH payload
constexpr size_t NAME_FIELD_SIZE = 1024;  // CMD_SERVE_FILE payload
constexpr size_t ENTRY_PATH_SIZE = 1036;  // path field of a file_entry
constexpr size_t MAX_CACHED_FILES = 2048; // records in the listing cache

struct file_entry {
    uint8_t path[ENTRY_PATH_SIZE]; // full path "%s/%s", 0-ended, 0-padded
    uint8_t size[4];               // signed 32-bit LE size, 0 if stat failed
    uint8_t is_dir[4];             // 32-bit LE: 1 for a directory, else 0
    uint8_t reserved[4];           // always 0
};
static_assert(sizeof(file_entry) == 1048, "file_entry is 1048 bytes on the wire");

struct read_request {
    uint8_t offset[4]; // 32-bit LE byte position from the start of the file
    uint8_t size[4];   // 32-bit LE byte count; 0 ends the locked state
};
static_assert(sizeof(read_request) == 8, "read_request is 8 bytes on the wire");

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
