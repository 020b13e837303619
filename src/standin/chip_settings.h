// SPDX-License-Identifier: MIT
// The FTDI chip's settings that the usb link (libftdi1) and the d2xx link
// (the maker's driver library) both make, so that each link's chip runs the
// same way. Both choose the event character with EventCharChoice
// (event_char.h).
#pragma once

// The chip holds a short packet until its latency timer runs out (16 ms by
// default), which delays every command byte and request from the client, so
// the shorter the better; full 64-byte packets go at once whatever the value.
// 2 ms is the lowest that keeps bulk throughput: at 1 ms, one USB frame, any
// stream slower than 62 bytes a frame is cut into a short packet per frame,
// each ending libftdi's one transfer in flight early, and the host can lose a
// frame before it asks again. An idle wait costs one status packet per period.
constexpr unsigned char LATENCY_MS = 2;

// Once the client has been quiet for about a second the timer goes up, so
// that an idle server wakes some 60 times a second instead of 500; the first
// byte that arrives sets it back.
constexpr unsigned char IDLE_LATENCY_MS = 16;
constexpr unsigned QUIET_MS = 1000;
