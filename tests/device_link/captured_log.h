// SPDX-License-Identifier: MIT
// The log as an in-process test reads it back.
#pragma once

#include "log.h"

#include <gtest/gtest.h>

#include <string>

// Standard output since testing::internal::CaptureStdout(), with the log's
// buffer written out first, as the program's next wait or its exit would.
inline std::string captured_log() {
    flush_log();
    return testing::internal::GetCapturedStdout();
}
