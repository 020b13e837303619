// The device link: blocking, exact-count transfers over the USB adapter.
// Every operation either completes or ends the process.
#pragma once

#include <cstdint>

constexpr uint32_t CHUNK_MAX = 63448; // largest count passed to one library call

int verer_open();
int verer_read(void* buffer, uint32_t count);
int verer_write(const void* buffer, uint32_t count);
int verer_read_byte();
int verer_send_byte(const uint8_t* byte);
void verer_close();
