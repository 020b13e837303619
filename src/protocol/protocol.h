// SPDX-License-Identifier: MIT
// The one definition of the link protocol and of the programs' own texts:
// command bytes, the acknowledge, field sizes, the two fixed records with
// their little-endian helpers, and the exact lines that the server, the
// device link and the stand-in print. The server, the device link, the
// stand-in, ivadi-client, the bench, the fuzzer and the tests all take them
// from here.
//
// Integers on the wire are 32-bit little-endian. Records are byte arrays, so
// no buffer is ever cast to a wider type; get_le32 and put_le32 read and
// write their integer fields.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Command bytes and the acknowledge ---

inline constexpr uint8_t CMD_UNLOCK = 0x00;     // then one byte, discarded; no reply
inline constexpr uint8_t CMD_READY = 0x15;      // answered by ANS_READY alone
inline constexpr uint8_t CMD_OPEN_PATH = 0x16;  // then a PATH_FIELD_SIZE path
inline constexpr uint8_t CMD_READ_ENTRY = 0x17; // answered by one file_entry
inline constexpr uint8_t CMD_SERVE_FILE = 0x18; // then a NAME_FIELD_SIZE name
inline constexpr uint8_t CMD_LOCK_FILE = 0x19;  // then read_requests up to one of size 0

// Sent first in reply to each of CMD_READY .. CMD_LOCK_FILE.
inline constexpr uint8_t ANS_READY = 0x25;

// --- Fields and records ---

inline constexpr size_t PATH_FIELD_SIZE = 4096;  // CMD_OPEN_PATH payload
inline constexpr size_t NAME_FIELD_SIZE = 1024;  // CMD_SERVE_FILE payload
inline constexpr size_t ENTRY_PATH_SIZE = 1036;  // path field of a file_entry
inline constexpr size_t MAX_CACHED_FILES = 2048; // records one listing holds

struct file_entry {
    uint8_t path[ENTRY_PATH_SIZE]; // full path "%s/%s", 0-ended, 0-padded
    uint8_t size[4];               // signed 32-bit LE size, 0 if stat failed
    uint8_t is_dir[4];             // 32-bit LE: 1 for a directory, else 0
    uint8_t reserved[4];           // always 0
};
static_assert(sizeof(file_entry) == 1048, "file_entry is 1048 bytes on the wire");
static_assert(offsetof(file_entry, size) == 1036, "file_entry size field at 1036");
static_assert(offsetof(file_entry, is_dir) == 1040, "file_entry directory flag at 1040");
static_assert(offsetof(file_entry, reserved) == 1044, "file_entry reserved word at 1044");

struct read_request {
    uint8_t offset[4]; // 32-bit LE byte position from the start of the file
    uint8_t size[4];   // 32-bit LE byte count; 0 ends the locked state
};
static_assert(sizeof(read_request) == 8, "read_request is 8 bytes on the wire");
static_assert(offsetof(read_request, size) == 4, "read_request size field at 4");

inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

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

// --- The device link's messages (standard output) ---

// Opening ends with status 0 after any of these; the first has no line end.
inline constexpr char LINK_NO_DEVICE[] = "Couldn't get FTDI device name";
inline constexpr char LINK_NO_CONNECT[] =
    "Error: Couldn't connect to VUV Ivadi. Please check Installation\n";
// The library's status as a signed decimal.
inline constexpr char LINK_RESET_FAILED[] = "Error: Couldnt Reset Device %d\n";
inline constexpr char LINK_TIMEOUTS_FAILED[] = "Error: Timeouts failed to set %d\n";
inline constexpr char LINK_PURGE_FAILED[] = "Error: Problem clearing buffers %d\n";
inline constexpr char LINK_USB_PARAMETERS_FAILED[] = "Error: Couldnt Set USB Parameters %d\n";
// A failed transfer ends with status -1 after one of these.
inline constexpr char LINK_READ_ERROR[] = "Error: Read Error. Closing\n";
inline constexpr char LINK_WRITE_ERROR[] = "Error: Write Error. Closing.\n";
// Printed at every exit once the adapter is open: the last line of the log.
inline constexpr char LINK_FAREWELL[] = "\nplease unplug USB cable\n";

// --- The stand-in library's messages (standard error) ---

// The IVADI_LINK value and the accepted forms.
inline constexpr char LINK_UNKNOWN_FORM[] = "IVADI_LINK=%s is not a known link; use %s\n";
// Why a link cannot be used, one line each, before the device link's own
// message: the IVADI_LINK value, what failed and the system's reason.
inline constexpr char LINK_FAILED[] = "IVADI_LINK=%s: %s: %s\n";
// The usb link: libftdi's reason.
inline constexpr char LINK_USB_FAILED[] =
    "USB adapter: %s (see \"Using a real adapter\" in the README)\n";
// The usb link, usb:SERIAL with no device of that serial number: the serial
// number named and those of the FTDI devices that are there.
inline constexpr char LINK_USB_NO_SUCH_SERIAL[] =
    "USB adapter: no FTDI device has the serial number %s; the FTDI devices here have: %s\n";
// The usb link with several FTDI devices and none named: how many there are,
// the first one's serial number, bus, address and description, which it
// takes, and every serial number, for naming another.
inline constexpr char LINK_USB_TAKEN[] =
    "USB adapter: taking the first of %d FTDI devices: serial number %s, bus %03d address "
    "%03d, %s; to take another, set IVADI_LINK=usb:SERIAL with one of: %s\n";
// The usb link: the chip refused a setting of its tuning (the latency timer
// or the event character), said once: the libftdi call and its reason. The
// link then serves without changing that setting again.
inline constexpr char LINK_USB_SETTING_REFUSED[] =
    "USB adapter: %s failed: %s; the link works without it\n";
// In those lines, for a serial number or a description that cannot be read.
inline constexpr char LINK_USB_UNREADABLE[] = "(unreadable)";
// The d2xx link: the library's file name and the loader's reason (on Windows
// the system's error code), or the call that the library lacks.
inline constexpr char LINK_D2XX_NOT_LOADED[] = "Could not load the adapter driver library %s: %s\n";
inline constexpr char LINK_D2XX_NOT_LOADED_CODE[] =
    "Could not load the adapter driver library %s (error %lu)\n";
inline constexpr char LINK_D2XX_NO_CALL[] = "The adapter driver library %s has no call %s\n";
// The d2xx link's chip settings beyond the device link's own (latency timer,
// event character, a longer timer when idle) are made where the library can:
// the first that it lacks or refuses is said once, with the call's name (and
// status), and the link serves without it.
inline constexpr char LINK_D2XX_NO_EXTRA[] =
    "The adapter driver library %s has no call %s; the link works without it\n";
inline constexpr char LINK_D2XX_EXTRA_FAILED[] =
    "The adapter driver library %s failed %s with status %u; the link works without it\n";
