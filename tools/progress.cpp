// SPDX-License-Identifier: MIT
#include "progress.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace client_progress {

namespace {

// At most ten redraws a second.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

double seconds_between(Progress::Clock::time_point from, Progress::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Elapsed time can be zero on the first call, and dividing by it would give a value that no
// uint64_t can hold, so "-" stands in for the rate.
std::string rate_text(uint64_t bytes, double seconds) {
    if (seconds <= 0) return "-";
    return size_text(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

} // namespace

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at the last unit, so 2048 TiB stays "2048.0 TiB" instead of running past the table.
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string clock_text(uint64_t seconds) {
    char text[32];
    unsigned long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h != 0)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, s);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", m, s);
    return text;
}

// last_draw_ copies start_, which works because the class declares start_ first. Counting from the
// start also means that a get done within the first interval never draws a line.
Progress::Progress(uint64_t total, bool on)
    : total_(total), on_(on), start_(Clock::now()), last_draw_(start_) {}

// Bytes are counted even when nothing is shown; only the drawing depends on on_.
void Progress::advance(uint64_t count) {
    done_ += count;
    if (!on_) return;
    Clock::time_point now = Clock::now();
    if (now - last_draw_ >= REDRAW_INTERVAL) draw(now);
}

void Progress::draw(Clock::time_point now) {
    last_draw_ = now;
    double elapsed = seconds_between(start_, now);
    std::string line = size_text(done_) + " of " + size_text(total_);
    if (total_ != 0) line += " (" + std::to_string(done_ * 100 / total_) + "%)";
    line += "  " + rate_text(done_, elapsed);
    if (done_ != 0 && elapsed > 0) {
        // Assumes the average rate so far holds: 30 of 120 bytes in 10 s leaves 90 * 10 / 30 = 30
        // s. done_ must not exceed total_, or the unsigned difference wraps.
        double left = static_cast<double>(total_ - done_) * elapsed / static_cast<double>(done_);
        line += "  " + clock_text(static_cast<uint64_t>(left + 0.5)) + " left";
    }
    size_t length = line.size();
    // Blanks cover the tail of a longer previous line: 36 characters after 40 get 4 spaces. drawn_
    // then keeps 36, as the rest is already blank.
    if (length < drawn_) line.append(drawn_ - length, ' ');
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    drawn_ = length;
}

void Progress::clear() {
    if (drawn_ == 0) return;
    // The second "\r" brings the cursor back, so the next message starts at the left edge.
    std::fprintf(stderr, "\r%s\r", std::string(drawn_, ' ').c_str());
    drawn_ = 0;
}

void Progress::finish() {
    if (!on_) return;
    clear();
    double elapsed = seconds_between(start_, Clock::now());
    std::fprintf(stderr, "ivadi-client: got %llu bytes (%s) in %.1f s, %s\n",
                 static_cast<unsigned long long>(done_), size_text(done_).c_str(), elapsed,
                 rate_text(done_, elapsed).c_str());
    // Makes later calls to advance(), finish() or abandon() write nothing.
    on_ = false;
}

void Progress::abandon() {
    if (on_) clear();
    on_ = false;
}

} // namespace client_progress
