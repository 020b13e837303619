// SPDX-License-Identifier: MIT
// The device link: blocking, exact-count transfers over the USB adapter.
// Every operation either completes or ends the process; a caller never sees
// a short transfer or an error result.
#pragma once

#include <cstdint>

constexpr uint32_t CHUNK_MAX = 63448; // largest count passed to one library call

// Finds, opens and configures the adapter; returns 0. On a failure it prints
// the step's message (VERER_NO_DEVICE .. VERER_USB_PARAMETERS_FAILED), closes
// what it opened and ends the process with status 0.
int verer_open();
// Fill buffer with exactly count bytes from the link, or send exactly count
// bytes from it, waiting without limit; return 0. Both flush the log first.
// On a failed library call: VERER_READ_ERROR or VERER_WRITE_ERROR, the adapter
// closed, status -1.
int verer_read(void* buffer, uint32_t count);
int verer_write(const void* buffer, uint32_t count);
// One byte from the link, 0 to 255; ends the process as verer_read does.
int verer_read_byte();
// Sends *byte; returns 0 or ends the process as verer_write does.
int verer_send_byte(const uint8_t* byte);
// The exit handler: prints VERER_FAREWELL, closes the adapter if still open.
void verer_close();
