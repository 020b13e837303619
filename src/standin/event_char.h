// SPDX-License-Identifier: MIT
// Which event character an FTDI chip should have for the read that comes
// next, from the device link's hints (Transport::expect_read). The chip sends
// what it holds at once when the character arrives, instead of waiting for
// its latency timer; it changes when bytes reach the host, never which.
//
// - A payload (a read request, a path or a name field) ends in a 0 byte: the
//   top byte of a size below 16 MiB, or the field's padding. A 0 amid a
//   payload only sends its first part early: the rest follows at the next 0.
// - A command byte that follows a command byte is taken to repeat it (the
//   walk of a listing, ready probes), so the character becomes that byte.
//   After a payload the character stays as it is: what follows a field is
//   seldom the command before it, and each change costs a control transfer.
#pragma once

#include <cstddef>
#include <cstdint>

class EventCharChoice {
  public:
    static constexpr uint8_t FOR_PAYLOAD = 0;

    // The character wanted for the next read.
    uint8_t before_read(bool command) {
        next_is_command_ = command;
        if (!command) return wanted_ = FOR_PAYLOAD;
        if (last_was_command_) wanted_ = last_command_;
        return wanted_;
    }
    // What the read brought.
    void after_read(const uint8_t* data, size_t count) {
        last_was_command_ = next_is_command_ && count == 1;
        if (last_was_command_) last_command_ = data[0];
        next_is_command_ = false;
    }

  private:
    uint8_t wanted_ = FOR_PAYLOAD;
    bool next_is_command_ = false;
    bool last_was_command_ = false;
    uint8_t last_command_ = 0;
};
