// SPDX-License-Identifier: MIT
// The one way the program ends itself. Production code calls exit(); a test
// or fuzz harness links its own definition so that an exit can be observed.
#pragma once

[[noreturn]] void end_process(int exit_status);
