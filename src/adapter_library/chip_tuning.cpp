// SPDX-License-Identifier: MIT
#include "chip_tuning.h"

#include "protocol.h"

void ChipTuning::read_starts(size_t count, TuningTime now) {
    if (count == 0) return;
    if (!started_) {
        started_ = true;
        make(ChipSetting::LATENCY_TIMER, LATENCY_MS);
        make(ChipSetting::EVENT_CHAR, EVENT_CHAR_FOR_PAYLOAD);
    }
    // Already 0 after a command that differs from the one before it; make then sends nothing.
    if (count > 1) make(ChipSetting::EVENT_CHAR, EVENT_CHAR_FOR_PAYLOAD);
    quiet_since_ = now;
}

void ChipTuning::bytes_came(size_t got, TuningTime now) {
    if (got == 0) {
        if (!latency_raised_ && now - quiet_since_ >= QUIET_TIME) {
            make(ChipSetting::LATENCY_TIMER, IDLE_LATENCY_MS);
            latency_raised_ = true;
        }
        return;
    }
    // Only the first byte after a raise costs a transfer; later ones find the flag cleared.
    if (latency_raised_) make(ChipSetting::LATENCY_TIMER, LATENCY_MS);
    latency_raised_ = false;
    quiet_since_ = now;
}

void ChipTuning::read_ends(const uint8_t* data, size_t count) {
    if (count == 0) return;
    uint8_t wanted = EVENT_CHAR_FOR_PAYLOAD;
    bool command = count == 1;
    if (command) {
        if (last_was_command_ && data[0] == last_command_) wanted = data[0];
        last_command_ = data[0];
    } else if (count == PATH_FIELD_SIZE && last_was_command_ && last_command_ == CMD_OPEN_PATH) {
        // The path is in: the walk of its listing comes next.
        wanted = CMD_READ_ENTRY;
        // Noted as if a read-entry had just been read, so the walk's first one counts as a repeat
        // and keeps the character instead of setting 0 back.
        last_command_ = CMD_READ_ENTRY;
        command = true;
    }
    last_was_command_ = command;
    make(ChipSetting::EVENT_CHAR, wanted);
}

void ChipTuning::give_up(ChipSetting setting) {
    Tuned& it = tuned(setting);
    if (!it.usable) return;
    it.usable = false;
    // said_ is shared by both settings: if the second is refused as well, no further line is
    // printed.
    if (!said_) chip_.say_refused(setting);
    said_ = true;
}

bool ChipTuning::tunes(ChipSetting setting) const {
    return (setting == ChipSetting::LATENCY_TIMER ? latency_ : event_char_).usable;
}

ChipTuning::Tuned& ChipTuning::tuned(ChipSetting setting) {
    return setting == ChipSetting::LATENCY_TIMER ? latency_ : event_char_;
}

void ChipTuning::make(ChipSetting setting, uint8_t value) {
    Tuned& it = tuned(setting);
    // A value of -1 equals no uint8_t, so the first setting is sent even when it is 0. The value
    // is stored only after the chip took it.
    if (!it.usable || it.value == value) return;
    if (chip_.set_chip(setting, value))
        it.value = value;
    else
        give_up(setting);
}
