// SPDX-License-Identifier: MIT
// The exact lines that the stand-in adapter library prints on standard error,
// as printf formats: why a transport cannot be used, and what the usb and
// d2xx transports say of their adapter. The transports and the tests (the
// Python ones through tests/support/protocol_header.py) take them from here.
#pragma once

// --- The stand-in library's messages (standard error) ---

// The IVADI_LINK value, quoted (so that a blank at its end shows), and the
// accepted forms.
inline constexpr char STANDIN_UNKNOWN_FORM[] = "IVADI_LINK=\"%s\" is not a known link; use %s\n";
// Why a link cannot be used, one line each, before the device link's own
// message: the IVADI_LINK value, quoted, what failed and the system's reason.
inline constexpr char STANDIN_TRANSPORT_FAILED[] = "IVADI_LINK=\"%s\": %s: %s\n";
// tcp:HOST:PORT with a port of digits that is no TCP port to connect to:
// the value, quoted, and the port.
inline constexpr char STANDIN_PORT_OUT_OF_RANGE[] =
    "IVADI_LINK=\"%s\": the port %s is out of range; use a port from 1 to 65535\n";
// The usb link: libftdi's reason.
inline constexpr char USB_FAILED[] =
    "USB adapter: %s (see \"Using a real adapter\" in the README)\n";
// The usb link: the device's node (/dev/bus/usb/BUS/ADDRESS) does not open
// for want of permission, so neither the device nor its serial number can be
// read: the node, the system's reason and the fix, as "Access to the
// adapter" in the README gives it. The second %s is empty, or says that it
// was the serial number that could not be read.
inline constexpr char USB_NO_ACCESS[] =
    "USB adapter: cannot open %s%s: %s; to give yourself access, install the udev rule "
    "60-ivadi-serve.rules and apply it with \"sudo udevadm control --reload && sudo udevadm "
    "trigger\" (see \"Access to the adapter\" in the README, installed in "
    "/usr/share/doc/ivadi-serve/)\n";
// The same node failing to open for another reason (the device gone).
inline constexpr char USB_NODE_FAILED[] =
    "USB adapter: cannot open %s%s: %s (see \"Using a real adapter\" in the README)\n";
inline constexpr char USB_FOR_SERIAL[] = " to read its serial number";
// The usb link, usb:SERIAL with no device of that serial number: the serial
// number named and those of the FTDI devices that are there.
inline constexpr char USB_NO_SUCH_SERIAL[] =
    "USB adapter: no FTDI device has the serial number %s; the FTDI devices here have: %s\n";
// The usb link with several FTDI devices and none named: how many there are,
// the first one's serial number, bus, address and description, which it
// takes, and every serial number, for naming another.
inline constexpr char USB_TAKEN[] =
    "USB adapter: taking the first of %d FTDI devices: serial number %s, bus %03d address "
    "%03d, %s; to take another, set IVADI_LINK=usb:SERIAL with one of: %s\n";
// The usb link: the chip refused a setting of its tuning (the latency timer
// or the event character), said once: the libftdi call and its reason. The
// link then serves without changing that setting again.
inline constexpr char USB_SETTING_REFUSED[] =
    "USB adapter: %s failed: %s; the link works without it\n";
// In those lines, for a serial number or a description that cannot be read.
inline constexpr char USB_UNREADABLE[] = "(unreadable)";
// The d2xx link: the library's file name and the loader's reason (on Windows
// the system's error code), or the call that the library lacks.
inline constexpr char D2XX_NOT_LOADED[] = "Could not load the adapter driver library %s: %s\n";
inline constexpr char D2XX_NOT_LOADED_CODE[] =
    "Could not load the adapter driver library %s (error %lu)\n";
inline constexpr char D2XX_NO_CALL[] = "The adapter driver library %s has no call %s\n";
// The d2xx link's chip settings beyond the device link's own (latency timer,
// event character, a longer timer when idle) are made where the library can:
// the first that it lacks or refuses is said once, with the call's name (and
// status), and the link serves without it.
inline constexpr char D2XX_NO_EXTRA[] =
    "The adapter driver library %s has no call %s; the link works without it\n";
inline constexpr char D2XX_EXTRA_FAILED[] =
    "The adapter driver library %s failed %s with status %u; the link works without it\n";
