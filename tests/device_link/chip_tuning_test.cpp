// SPDX-License-Identifier: MIT
// The FTDI chip's tuning on a chip of its own: the settings that each read
// pattern makes, the quiet second on a given clock, and each refused
// setting said once and left alone.
#include "chip_tuning.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const char* name_of(ChipSetting setting) {
    return setting == ChipSetting::LATENCY_TIMER ? "latency" : "event";
}

// Records each request; refuses a setting from its nth request on.
struct FakeChip : TunableChip {
    int refuse_latency_from = 0; // 0: never
    int refuse_event_from = 0;
    int latency_requests = 0, event_requests = 0;
    std::vector<std::string> made; // "latency 2", "event 23 refused", ...
    std::vector<std::string> said; // the settings whose refusal was said

    bool set_chip(ChipSetting setting, uint8_t value) override {
        bool latency = setting == ChipSetting::LATENCY_TIMER;
        int seen = latency ? ++latency_requests : ++event_requests;
        int from = latency ? refuse_latency_from : refuse_event_from;
        bool refused = from != 0 && seen >= from;
        made.push_back(std::string(name_of(setting)) + " " + std::to_string(value) +
                       (refused ? " refused" : ""));
        return !refused;
    }
    void say_refused(ChipSetting setting) override { said.push_back(name_of(setting)); }
};

// One read as a transport makes it: empty calls of a given length each,
// then the bytes in one call.
// A constructor, not an aggregate: GCC 12 at -O3 takes the strings of a
// table of aggregates for uninitialised (a false maybe-uninitialized).
struct Read {
    Read(std::string read_bytes, int empty = 0, microseconds each_call = microseconds{2000})
        : bytes(std::move(read_bytes)), empty_calls(empty), each(each_call) {}
    std::string bytes;
    int empty_calls;
    microseconds each;
};

struct Session {
    FakeChip chip;
    ChipTuning tuning{chip};
    TuningTime now{};

    // The requests that the read made, joined by ", ".
    std::string read(const Read& r) {
        chip.made.clear();
        tuning.read_starts(r.bytes.size(), now);
        for (int i = 0; i < r.empty_calls; ++i) {
            now += r.each;
            tuning.bytes_came(0, now);
        }
        tuning.bytes_came(r.bytes.size(), now);
        tuning.read_ends(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size());
        std::string joined;
        for (const std::string& request : chip.made)
            joined += (joined.empty() ? "" : ", ") + request;
        return joined;
    }
};

std::string field(const std::string& text, size_t size) {
    return text + std::string(size - text.size(), '\0');
}

struct Step {
    Read read;
    std::string made;
};

void play(Session& session, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(session.read(steps[i].read), steps[i].made)
            << "read " << i << ": " << testing::PrintToString(steps[i].read.bytes);
}

// The event character by what each read brings: a repeated command byte
// becomes it, another command byte or a payload sets 0, and the path of an
// open-path sets the read-entry byte for the walk that follows. Only changes
// are sent; the tuning starts at the first read.
TEST(ChipTuning, EventCharacterFollowsTheReads) {
    const std::string path = field("/d", PATH_FIELD_SIZE);
    const std::vector<Step> visit = {
        {{"\x15"}, "latency 2, event 0"},
        {{"\x15"}, "event 21"}, // probes
        {{"\x15"}, ""},
        {{"\x16"}, "event 0"},
        {{path}, "event 23"}, // the walk comes next
        {{"\x17"}, ""},
        {{"\x17"}, ""},
        {{"\x17"}, ""},
        {{"\x18"}, "event 0"}, // after the zero record: the client's choice
        {{field("/d/f", NAME_FIELD_SIZE)}, ""},
        {{"\x19"}, ""},
        {{"\x17\0\0\0\x10\0\0\0"s}, ""},
        {{"\0\0\0\0\0\0\0\0"s}, ""},
        {{"\x16"}, ""},
        {{path}, "event 23"},
        {{"\x16"}, "event 0"}, // no walk after all
        {{path}, "event 23"},
        {{"\0"s}, "event 0"}, // a stray unlock; its byte is no open-path
        {{"\x16"}, ""},
        {{"\x17"}, ""},
        {{"\x17"}, "event 23"},
        {{"x\0"s}, "event 0"}, // a payload where a command was foreseen
        {{"\x16"}, ""},
        {{field("/d", 16)}, ""}, // not a path field: nothing foreseen
    };
    Session session;
    play(session, visit);
}

// The timer goes up after a second by the clock with no byte, however long
// each empty call lasts, and down with the next byte. The quiet second is
// counted within a read, from its start or its latest byte.
TEST(ChipTuning, LatencyTimerGoesUpAfterAQuietSecond) {
    struct QuietCase {
        microseconds each;
        int empty_calls;
        std::string made;
    };
    const std::vector<QuietCase> cases = {
        {microseconds(2000), 499, ""},
        {microseconds(2000), 500, "latency 16, latency 2"},
        {microseconds(2700), 370, ""},
        {microseconds(2700), 371, "latency 16, latency 2"},
        {microseconds(2700), 1200, "latency 16, latency 2"},
        {microseconds(1000000), 1, "latency 16, latency 2"}, // one long time-out
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.each.count() << " us x " << c.empty_calls);
        Session session;
        session.read({"\x15"});
        EXPECT_EQ(session.read({"\x16", c.empty_calls, c.each}), c.made);
    }
    // Time between reads is the server's, not the client's quiet.
    Session session;
    session.read({"\x15"});
    session.now += std::chrono::seconds(5);
    EXPECT_EQ(session.read({"\x15", 499}), "event 21");
}

struct RefusalCase {
    const char* name;
    int refuse_latency_from;
    int refuse_event_from;
    std::vector<Step> steps;
    std::vector<std::string> said;
};

// A refused setting is said once, whichever it is, and never asked again;
// the other setting is tuned as before.
TEST(ChipTuning, RefusedSettingIsSaidOnceAndLeftAlone) {
    const Read quiet_probe{"\x15", 500};
    const std::vector<RefusalCase> cases = {
        {"event char from its first request",
         0,
         1,
         {{{"\x15"}, "latency 2, event 0 refused"},
          {{"\x15"}, ""},
          {{"x\0"s}, ""},
          {quiet_probe, "latency 16, latency 2"}},
         {"event"}},
        {"event char from its second request",
         0,
         2,
         {{{"\x15"}, "latency 2, event 0"},
          {{"\x15"}, "event 21 refused"},
          {{"\x16"}, ""},
          {{field("/d", PATH_FIELD_SIZE)}, ""},
          {quiet_probe, "latency 16, latency 2"}},
         {"event"}},
        {"latency timer from its first request",
         1,
         0,
         {{{"\x15"}, "latency 2 refused, event 0"},
          {quiet_probe, "event 21"},
          {{"\x16"}, "event 0"}},
         {"latency"}},
        {"latency timer from its second request (the raise)",
         2,
         0,
         {{{"\x15"}, "latency 2, event 0"},
          {quiet_probe, "latency 16 refused, event 21"},
          {quiet_probe, ""}},
         {"latency"}},
        {"latency timer from its third request (back down)",
         3,
         0,
         {{{"\x15"}, "latency 2, event 0"},
          {quiet_probe, "latency 16, latency 2 refused, event 21"},
          {quiet_probe, ""}},
         {"latency"}},
        {"both",
         1,
         1,
         {{{"\x15"}, "latency 2 refused, event 0 refused"}, {quiet_probe, ""}, {{"\x16"}, ""}},
         {"latency"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.chip.refuse_latency_from = c.refuse_latency_from;
        session.chip.refuse_event_from = c.refuse_event_from;
        play(session, c.steps);
        EXPECT_EQ(session.chip.said, c.said);
        EXPECT_EQ(session.tuning.tunes(ChipSetting::LATENCY_TIMER), c.refuse_latency_from == 0);
        EXPECT_EQ(session.tuning.tunes(ChipSetting::EVENT_CHAR), c.refuse_event_from == 0);
    }
}

// A transport that cannot keep a setting tuned gives it up: said once (not
// again after an earlier refusal), then left alone.
TEST(ChipTuning, GivingUpASettingIsSaidOnce) {
    Session session;
    session.read({"\x15"});
    session.tuning.give_up(ChipSetting::LATENCY_TIMER);
    session.tuning.give_up(ChipSetting::LATENCY_TIMER);
    EXPECT_EQ(session.read({"\x15", 500}), "event 21");
    EXPECT_EQ(session.chip.said, (std::vector<std::string>{"latency"}));

    Session refused_first;
    refused_first.chip.refuse_event_from = 1;
    refused_first.read({"\x15"});
    refused_first.tuning.give_up(ChipSetting::LATENCY_TIMER);
    EXPECT_EQ(refused_first.read({"\x15", 500}), "");
    EXPECT_EQ(refused_first.chip.said, (std::vector<std::string>{"event"}));
}

} // namespace
