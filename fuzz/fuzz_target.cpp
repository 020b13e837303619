// SPDX-License-Identifier: MIT
// libFuzzer entry points: one fixture per process, one fresh run per input.
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_run(data, size);
    return 0;
}
