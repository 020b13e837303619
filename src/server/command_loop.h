// SPDX-License-Identifier: MIT
// The command loop: it reads one command byte at a time and carries out its
// exchange, for ever. The three stateless commands are handled in
// command_loop.cpp, the listing's in listing.h, the file's in serving.h.
#pragma once

[[noreturn]] void command_loop();
