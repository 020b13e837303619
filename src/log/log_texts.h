// SPDX-License-Identifier: MIT
// The exact lines that the server and the device link print, as printf
// formats: the server's log and its one line on standard error, and the
// device link's messages. The programs, the fuzzer and the tests (the Python
// ones through tests/support/protocol_header.py) all take them from here.
#pragma once

// --- The server's log (standard output), as printf formats ---

inline constexpr char LOG_BANNER[] = "ivadi-serve %s\n"; // the version
// The command byte (%02X) and the probes answered before this one.
inline constexpr char LOG_READY[] = "Got Ready? (%02X) request from GC %x\n";
inline constexpr char LOG_UNLOCK[] = "Unlock called when already unlocked, this is ok.\n";
inline constexpr char LOG_UNKNOWN[] = "Unknown reply from GC!\n";

inline constexpr char LOG_OPEN_PATH[] = "Got Open Path (%02X) request from GC\n";
// The path field up to its first 0 byte, or all of it when it has none.
inline constexpr char LOG_GOT_PATH[] = "Got path: %.*s\n";
inline constexpr char LOG_CURRENT_DIR[] = "Current DIR: %s\n";
// An entry's bare name, its size and LOG_KIND_DIR or LOG_KIND_FILE.
inline constexpr char LOG_LISTED[] = "%s %i [%s]\n";
inline constexpr char LOG_KIND_DIR[] = "DIR";
inline constexpr char LOG_KIND_FILE[] = "FILE";
inline constexpr char LOG_SKIPPED[] = "Skipped %s: full path too long for an entry\n";
// Windows: a name that the ANSI code page cannot hold, on a volume that gives
// it no 8.3 short name; shown with the code page's stand-in characters.
inline constexpr char LOG_SKIPPED_NAME[] =
    "Skipped %s: name outside the code page, and no short name\n";
inline constexpr char LOG_LISTING_FULL[] = "Listing full: %d entries left out\n";
inline constexpr char LOG_SENDING_ENTRY[] = "Sending entry to GC: %s\n";
inline constexpr char LOG_SENDING_NULL[] = "Sending NULL entry to GC\n";

inline constexpr char LOG_SERVE_FILE[] = "Got Serve File (%02X) request from GC\n";
// The name field up to its first 0 byte (it may have none).
inline constexpr char LOG_CLOSED_FILE[] = "Closed File %.*s\n";
inline constexpr char LOG_OPENED_FILE[] = "Opened File %s\n";
inline constexpr char LOG_LOCK_FILE[] = "Got Lock File (%02X) request from GC\n";
inline constexpr char LOG_UNLOCK_FILE[] = "Got Unlock File (%02X) request from GC\n";
// Ends in blanks and "\r" with no line feed: on a terminal each request's
// line overwrites the one before.
inline constexpr char LOG_READ_FILE[] = "Read File: offset %08X, size %i          \r";

// On standard error, the path and then the system's reason; the process then
// ends with status 1.
inline constexpr char ERR_NO_DIRECTORY[] = "Could not read directory [%.*s]\n";
inline constexpr char ERR_NO_DIRECTORY_REASON[] = "The directory cannot be opened: %s\n";

// On standard error, once, when the program is given arguments: it takes
// none, and a folder named there limits nothing.
inline constexpr char ERR_ARGUMENTS_IGNORED[] =
    "Arguments ignored: ivadi-serve takes none, and serves every folder that the client names "
    "and its user may read; to serve less, see \"What the device can read\" and \"Serving with "
    "no one logged in\" in the README\n";

// --- The device link's messages (standard output) ---

// Opening ends with status 0 after any of these; the first has no line end.
inline constexpr char VERER_NO_DEVICE[] = "Couldn't get FTDI device name";
inline constexpr char VERER_NO_CONNECT[] =
    "Error: Couldn't connect to VUV Ivadi. Please check Installation\n";
// The library's status as a signed decimal.
inline constexpr char VERER_RESET_FAILED[] = "Error: Couldnt Reset Device %d\n";
inline constexpr char VERER_TIMEOUTS_FAILED[] = "Error: Timeouts failed to set %d\n";
inline constexpr char VERER_PURGE_FAILED[] = "Error: Problem clearing buffers %d\n";
inline constexpr char VERER_USB_PARAMETERS_FAILED[] = "Error: Couldnt Set USB Parameters %d\n";
// A failed transfer ends with status -1 after one of these.
inline constexpr char VERER_READ_ERROR[] = "Error: Read Error. Closing\n";
inline constexpr char VERER_WRITE_ERROR[] = "Error: Write Error. Closing.\n";
// Printed at every exit once the adapter is open: the last line of the log.
inline constexpr char VERER_FAREWELL[] = "\nplease unplug USB cable\n";
