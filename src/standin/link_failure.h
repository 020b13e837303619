// SPDX-License-Identifier: MIT
// Why a link cannot be used: the IVADI_LINK parser and every transport
// explain a failure with say_why and the formats of protocol.h, one line on
// standard error each, before the device link's own message on standard
// output. The channel itself is the program's one error channel (log.h),
// which the request server uses too.
#pragma once

#include "log.h"
