// SPDX-License-Identifier: MIT
// A scripted fake of the nine adapter-library calls, and an end_process that
// throws, so the device link can be driven and observed in-process.
#pragma once

#include "ftd2xx.h"
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    std::vector<uint8_t> to_read;        // what reads deliver, in order
    std::vector<uint8_t> written;        // what writes sent
    std::vector<FakeCall> calls;         // every call made
    int closes = 0;                      // FT_Close calls on the live handle
};

// Resets the fake to a fresh state and returns it.
FakeLibrary& fake_reset();
FakeLibrary& fake();

// Standard output since testing::internal::CaptureStdout(), with the log's
// buffer written out first, as the program's next wait or its exit would.
inline std::string captured_log() {
    flush_log();
    return testing::internal::GetCapturedStdout();
}
