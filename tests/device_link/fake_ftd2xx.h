// SPDX-License-Identifier: MIT
// A scripted fake of the nine adapter-library calls, and an end_process that
// throws, so the device link can be driven and observed in-process: by the
// tests of the device link and the server, and by the fuzz harness.
#pragma once

#include "ftd2xx.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// What end_process throws: the status the program would end with.
struct ProcessExit {
    int status;
};

struct FakeCall {
    std::string name;
    DWORD count; // transfer size, or purge mask; 0 for other calls
};

struct FakeLibrary {
    std::string fail_call;               // the first call of this name fails...
    int fail_on_nth = 1;                 // ...on its nth occurrence
    FT_STATUS fail_status = FT_IO_ERROR; // with this status
    // What reads deliver, in order, from read_pos on: how much of it they
    // have taken. A read of more than is left takes the rest and fails, as
    // when the peer has gone.
    std::vector<uint8_t> to_read;
    size_t read_pos = 0;
    std::vector<uint8_t> written; // what writes sent
    // A write that would take written past this many bytes fails, and
    // write_limit_hit says so, as when the peer has gone.
    size_t write_limit = std::numeric_limits<size_t>::max();
    bool write_limit_hit = false;
    std::vector<FakeCall> calls; // every call made
    bool open = false;           // the handle is live: opened, not yet closed
    int closes = 0;              // FT_Close calls on the live handle
    // Called with the rule when the device link breaks one: a call on a
    // handle that is not open, a transfer of 0 or of more than CHUNK_MAX
    // bytes. Null: the call goes on as if the rule held.
    void (*on_misuse)(const char* rule) = nullptr;
};

// Resets the fake to a fresh state and returns it. The memory of to_read and
// written is kept, so that a fuzzer's many runs allocate it once.
FakeLibrary& fake_reset();
FakeLibrary& fake();
