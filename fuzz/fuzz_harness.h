// SPDX-License-Identifier: MIT
// Drives the command loop with one arbitrary byte stream and checks every
// reply against a model of the protocol. Shared by the libFuzzer target and
// the corpus replay test; a broken rule prints what was wrong and aborts.
#pragma once

#include <cstddef>
#include <cstdint>

// Once per process: makes the fixture tree in a fresh temporary directory and
// changes into it, so inputs name its entries by relative paths (a, empty,
// fifo, huge, many/, sub/, sub/b, sub/deep/, sub/nnn...). The log goes to /dev/null
// unless IVADI_FUZZ_LOG is set.
void fuzz_setup();

// Serves one input from a fresh start until it is used up; the process-wide
// server state is reset before it.
void fuzz_run(const uint8_t* data, size_t size);
