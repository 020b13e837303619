// SPDX-License-Identifier: MIT
// The progress line of a long get: bytes, percent, rate and time left on
// standard error, redrawn in place at most ten times a second, and a
// one-line summary at the end. Shown only where standard error is a
// terminal; nothing is written when it is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace client_progress {

// True when stream is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// "512 B", "1.5 KiB", "200.0 MiB": bytes in binary units.
std::string size_text(uint64_t bytes);
// "0:07", "12:34", "1:02:03": whole seconds as a clock shows them.
std::string clock_text(uint64_t seconds);

class Progress {
  public:
    using Clock = std::chrono::steady_clock;

    // total: the bytes the get fetches; on: whether to show anything.
    Progress(uint64_t total, bool on);
    // count more bytes have arrived.
    void advance(uint64_t count);
    // Clears the line and prints the summary.
    void finish();
    // Clears the line, so that a message can follow on a clean one.
    void abandon();

  private:
    void draw(Clock::time_point now);
    void clear();

    uint64_t total_, done_ = 0;
    bool on_;
    Clock::time_point start_, last_draw_;
    size_t drawn_ = 0; // characters of the line on the terminal
};

} // namespace client_progress
