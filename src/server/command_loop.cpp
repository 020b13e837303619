// SPDX-License-Identifier: MIT
#include "command_loop.h"

#include "listing.h"
#include "log.h"
#include "log_texts.h"
#include "protocol.h"
#include "serving.h"
#include "test_hooks.h"
#include "verer.h"

namespace {

uint32_t count = 0; // CMD_READY probes answered since start

void handle_ready(uint8_t command) {
    // The count is logged before it is raised, so the first probe prints 0 and the third prints 2.
    log_print(LOG_READY, command, count);
    verer_send_byte(&ANS_READY);
    ++count;
}

void handle_unlock(uint8_t) {
    // Left unread, this byte would be taken as the next command: a 0x15 here would be answered as
    // CMD_READY.
    verer_read_byte(); // the stray byte that follows is discarded
    log_print(LOG_UNLOCK);
}

// Sends no reply and reads nothing more, so whatever byte follows is itself taken as a command.
void handle_unrecognised(uint8_t) {
    log_print(LOG_UNKNOWN);
}

} // namespace

void serve_one_command() {
    auto command = static_cast<uint8_t>(verer_read_byte());
    switch (command) {
    case CMD_UNLOCK:
        handle_unlock(command);
        break;
    case CMD_READY:
        handle_ready(command);
        break;
    case CMD_OPEN_PATH:
        handle_open_path(command);
        break;
    case CMD_READ_ENTRY:
        handle_read_entry(command);
        break;
    case CMD_SERVE_FILE:
        handle_serve_file(command);
        break;
    case CMD_LOCK_FILE:
        handle_lock_file(command);
        break;
    default:
        handle_unrecognised(command);
        break;
    }
}

// Has no way out of its own; a handler may end the process, as cache_path does with status 1.
void command_loop() {
    for (;;)
        serve_one_command();
}
