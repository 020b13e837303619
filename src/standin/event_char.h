// SPDX-License-Identifier: MIT
// Which event character an FTDI chip should have for the read that comes
// next, from the device link's hints (Transport::expect_read). The chip sends
// what it holds at once when the character arrives, instead of waiting for
// its latency timer; it changes when bytes reach the host, never which.
//
// - A payload (a read request, a path or a name field) ends in a 0 byte: the
//   top byte of a size below 16 MiB, or the field's padding. A 0 amid a
//   payload only sends its first part early: the rest follows at the next 0.
// - A command byte that repeats the one just before it is taken to repeat
//   again (the walk of a listing, ready probes), so the character becomes
//   that byte; any other command byte sets it back to 0, for the payload or
//   request that usually follows. The choice is made as soon as the byte is
//   read, before the server replies: a character set after the reply could
//   come too late for the client's next bytes. Each change costs a control
//   transfer, so it changes only when the pattern does.
#pragma once

#include <cstddef>
#include <cstdint>

class EventCharChoice {
  public:
    static constexpr uint8_t FOR_PAYLOAD = 0;

    // Before a read (a command byte when command): the character wanted.
    uint8_t before_read(bool command) {
        next_is_command_ = command;
        if (!command) wanted_ = FOR_PAYLOAD;
        return wanted_;
    }
    // After it, from what it brought: the character wanted.
    uint8_t after_read(const uint8_t* data, size_t count) {
        bool command = next_is_command_ && count == 1;
        if (command)
            wanted_ = last_was_command_ && data[0] == last_command_ ? data[0] : FOR_PAYLOAD;
        last_was_command_ = command;
        if (command) last_command_ = data[0];
        next_is_command_ = false;
        return wanted_;
    }

  private:
    uint8_t wanted_ = FOR_PAYLOAD;
    bool next_is_command_ = false;
    bool last_was_command_ = false;
    uint8_t last_command_ = 0;
};
