// SPDX-License-Identifier: MIT
#include "serving.h"

#include "file_reader.h"
#include "log.h"
#include "log_texts.h"
#include "test_hooks.h"
#include "verer.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

std::array<char, NAME_FIELD_SIZE> served_file{}; // name of the served file; may lack a 0 byte
std::FILE* served_file_fp = nullptr;             // its open stream, or none

// Page-aligned: the kernel copies file data into it faster than into a
// buffer at an odd offset.
alignas(4096) std::array<uint8_t, STREAM_BLOCK_SIZE> reply_block; // one block of a reply

int served_name_length() {
    return static_cast<int>(strnlen(served_file.data(), NAME_FIELD_SIZE));
}

void close_served_file() {
    log_print(LOG_CLOSED_FILE, served_name_length(), served_file.data());
    std::fclose(served_file_fp);
    served_file_fp = nullptr;
}

void send_file_data(const read_request& request) {
    uint32_t offset = get_le32(request.offset);
    uint32_t size = get_le32(request.size);
    log_print(LOG_READ_FILE, offset, static_cast<int32_t>(size));
    if (served_file_fp == nullptr) return;
    // The reply is streamed block by block, so memory does not grow with the
    // size asked; past the end of the data (or after a failed read) it is 0s.
    uint64_t position = offset;
    uint32_t remaining = size;
    bool data_left = true; // no read has fallen short yet
    bool zeroed = false;   // reply_block holds only 0 bytes
    while (remaining != 0) {
        uint32_t block = remaining < STREAM_BLOCK_SIZE ? remaining : STREAM_BLOCK_SIZE;
        if (data_left) {
            size_t got = read_served_file(served_file_fp, position, reply_block.data(), block);
            std::memset(reply_block.data() + got, 0, block - got);
            data_left = got == block;
        } else if (!zeroed) {
            std::memset(reply_block.data(), 0, block);
            zeroed = true;
        }
        verer_write(reply_block.data(), block);
        position += block;
        remaining -= block;
    }
}

} // namespace

void handle_serve_file(uint8_t command) {
    log_print(LOG_SERVE_FILE, command);
    verer_send_byte(&ANS_READY);
    std::array<char, NAME_FIELD_SIZE> name{};
    verer_read(name.data(), NAME_FIELD_SIZE);
    if (std::strncmp(name.data(), served_file.data(), NAME_FIELD_SIZE) == 0) return;
    if (served_file_fp != nullptr) close_served_file();
    served_file = name;
    // A name that fills its field has no end, so it names no file.
    if (served_name_length() == static_cast<int>(NAME_FIELD_SIZE)) return;
    served_file_fp = open_served_file(served_file.data());
    if (served_file_fp != nullptr) log_print(LOG_OPENED_FILE, served_file.data());
}

void handle_lock_file(uint8_t command) {
    log_print(LOG_LOCK_FILE, command);
    verer_send_byte(&ANS_READY);
    for (;;) {
        read_request request{};
        verer_read(&request, sizeof request);
        if (get_le32(request.size) == 0) break;
        send_file_data(request);
    }
    log_print(LOG_UNLOCK_FILE, command);
}

bool serving_file_open() {
    return served_file_fp != nullptr;
}

void reset_serving_for_tests() {
    if (served_file_fp != nullptr) std::fclose(served_file_fp);
    served_file_fp = nullptr;
    served_file.fill(0);
}
