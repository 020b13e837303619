// SPDX-License-Identifier: MIT
// How the usb link (libftdi1) and the d2xx link (the maker's driver library)
// tune their FTDI chip for this protocol. Each transport feeds the tuning
// from its own reads, and the tuning asks the transport for the settings:
// the chip's latency timer and its event character. It starts at the
// transport's first read.
//
// What a read is, its count shows: a command byte is read alone, a payload
// (a path or a name field, a read request) never is.
//
// The latency timer. The chip holds a short packet until the timer runs out
// (16 ms by default), which delays every command byte and request, so the
// shorter the better; full 64-byte packets go at once whatever the value.
// 2 ms is the lowest that keeps bulk throughput: at 1 ms, one USB frame, any
// stream slower than 62 bytes a frame is cut into a short packet per frame,
// each ending the one transfer in flight early, and the host can lose a
// frame before it asks again. An idle wait costs one status packet per
// period, so once the client has been quiet for a second the timer goes up
// to 16 ms (an idle server wakes some 60 times a second instead of 500); the
// first byte that arrives sets it back. Quiet is measured on the clock that
// the transport gives with each call.
//
// The event character. The chip sends what it holds at once when that byte
// arrives, instead of waiting for its timer; it changes when bytes reach the
// host, never which.
// - A payload ends in a 0 byte: the top byte of a size below 16 MiB, or the
//   field's padding. A 0 amid a payload only sends its first part early.
// - A command byte that repeats the one just before it is taken to repeat
//   again (ready probes, the walk of a listing), so the character becomes
//   that byte; any other command byte sets it back to 0, for the payload or
//   request that usually follows. The choice is made as soon as the byte is
//   read, before the server replies: one made after the reply could come too
//   late for the client's next bytes.
// - The path of an open-path is followed by the walk of its listing, so the
//   character becomes the read-entry byte once the path is in: the walk's
//   second read-entry byte, which the client sends only after the first
//   record, goes at once instead of waiting for the timer. (The first
//   travels behind the path, which its own 0 bytes send.) After the walk's
//   zero record the character stays: the next command is the client's
//   choice, no value fits it better, and a change would cost a control
//   transfer.
//
// Only changes are sent: each is a control transfer. A setting that the chip
// (or its driver) refuses is said once on standard error, whichever it is,
// and is not changed again; the link goes on, and its transfers show whether
// the chip is really gone. A chip that the transport finds gone is not said
// to refuse: the failed transfer that follows says it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

enum class ChipSetting { LATENCY_TIMER, EVENT_CHAR };

constexpr uint8_t LATENCY_MS = 2;
constexpr uint8_t IDLE_LATENCY_MS = 16;
constexpr std::chrono::milliseconds QUIET_TIME{1000};
constexpr uint8_t EVENT_CHAR_FOR_PAYLOAD = 0;

// A point on the transport's clock.
using TuningTime = std::chrono::steady_clock::duration;

// What a transport offers the tuning.
class TunableChip {
  public:
    // Sends one setting to the chip: true once made, false when the chip or
    // its driver refuses it (or lacks the call).
    virtual bool set_chip(ChipSetting setting, uint8_t value) = 0;
    // One line on standard error: why the setting just refused was refused,
    // and that the link works without it; nothing when the chip is gone.
    virtual void say_refused(ChipSetting setting) = 0;

  protected:
    ~TunableChip() = default;
};

class ChipTuning {
  public:
    explicit ChipTuning(TunableChip& chip) : chip_(chip) {}

    // At the start of each read of count bytes.
    void read_starts(size_t count, TuningTime now);
    // After each call within a read that waited for bytes: got of them came
    // (0: the call returned with none).
    void bytes_came(size_t got, TuningTime now);
    // At the end of a read, with what it brought.
    void read_ends(const uint8_t* data, size_t count);
    // A setting that the transport found it cannot keep tuning (say, what
    // wakes it for the quiet second failed): said once, not changed again.
    void give_up(ChipSetting setting);
    // Whether the tuning still changes that setting.
    bool tunes(ChipSetting setting) const;

  private:
    struct Tuned {
        bool usable = true;
        int value = -1; // as the chip has it; -1: not set yet
    };
    Tuned& tuned(ChipSetting setting);
    void make(ChipSetting setting, uint8_t value);

    TunableChip& chip_;
    Tuned latency_, event_char_;
    bool started_ = false;
    bool said_ = false;        // a refusal has been said
    TuningTime quiet_since_{}; // the latest byte, or the start of the read
    bool latency_raised_ = false;
    // What the latest read was: one command byte, and which.
    bool last_was_command_ = false;
    uint8_t last_command_ = 0;
};
