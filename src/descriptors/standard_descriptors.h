// SPDX-License-Identifier: MIT
// Standard descriptors that a program was started without, filled before it
// opens anything, for ivadi-serve and ivadi-client alike.
#pragma once

// Each of descriptors 0 to 2 that is closed is opened on /dev/null (or, with
// no /dev/null to open, on the root directory, read-only, where a write
// fails), so that no file, socket or device that the program opens later
// takes its number and receives what the program means for its standard
// streams. Does nothing on Windows.
void fill_closed_standard_descriptors();
