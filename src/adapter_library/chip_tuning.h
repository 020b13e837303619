// SPDX-License-Identifier: MIT
// The FTDI chip's tuning for this protocol, shared by the usb link (libftdi1)
// and the d2xx link (the maker's library): each transport feeds it its reads,
// and from the first read on it asks the transport for the chip's latency
// timer and event character. A read's count says what it is: a command byte
// is read alone, a payload (a path or name field, a read request) never is.
//
// Latency timer: the chip holds a short packet until it runs out (16 ms by
// default), delaying every command and request. 2 ms is the lowest that keeps
// bulk throughput: at 1 ms a stream slower than 62 bytes a frame is cut into a
// short packet per frame, each ending the transfer in flight early, and the
// host can lose a frame before it asks again. An idle wait costs one status
// packet per period, so after a quiet second on the transport's clock the
// timer goes to 16 ms (some 60 wake-ups a second instead of 500), and back
// with the next byte.
//
// Event character: the chip sends what it holds as soon as that byte comes,
// which changes when bytes reach the host, never which. A payload ends in a 0
// (a size's top byte, a field's padding; a 0 amid it only sends a part
// early), so 0 is the rest value. A command byte that repeats the one before
// it is taken to repeat again (ready probes, a listing's walk) and becomes the
// character; any other sets 0 back. The choice is made as the byte is read,
// since after the reply it could come too late for the client's next bytes. An open-path's path
// chooses the read-entry byte, so that the walk's second read-entry goes at once (the first travels
// behind the path); after the walk it stays, as no value fits the client's next command better and
// a change costs a control transfer.
//
// Only changes are sent, each a control transfer. A setting that the chip or
// its driver refuses is said once and not changed again; the link goes on,
// and its transfers show whether the chip is really gone. A chip that the
// transport finds gone is not said to refuse: the failed transfer that
// follows says it.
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
