// SPDX-License-Identifier: MIT
// The command loop and the handlers of the three stateless commands.
#pragma once

#include <cstdint>

// Reads one command byte and carries out its exchange.
void serve_one_command();
[[noreturn]] void command_loop();

void handle_ready(uint8_t command);
void handle_unlock(uint8_t command);
void handle_unrecognised(uint8_t command);
