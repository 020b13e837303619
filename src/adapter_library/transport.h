// SPDX-License-Identifier: MIT
// One transport of the adapter library: a way to reach the client.
// The nine library calls (ftd2xx.cpp) map onto these operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Transport {
  public:
    virtual ~Transport() = default;
    // Finds the device, connecting to it where that is how it is found;
    // gives its serial number. False when there is nothing to reach, after
    // one line on stderr (log.h's say_why) saying why, unless simply no
    // device is there.
    virtual bool list(std::string& serial) = 0;
    // Opens the listed device by its serial number; false when it does not
    // open (the usb link says why on stderr).
    virtual bool open(const std::string& serial) = 0;
    // The settings: true once made, false when the device refuses them.
    virtual bool reset() { return true; }
    virtual bool set_timeouts(uint32_t, uint32_t) { return true; }
    virtual bool purge(uint32_t) { return true; }
    virtual bool set_usb_parameters(uint32_t, uint32_t) { return true; }
    // Move exactly count bytes, waiting without limit; false on any failure,
    // the peer closing the link included.
    virtual bool read_exact(uint8_t* buffer, size_t count) = 0;
    virtual bool write_exact(const uint8_t* buffer, size_t count) = 0;
    // A driver's own status for the operation that failed, which the
    // library calls then report; 0 for none (they report FT_IO_ERROR).
    virtual uint32_t failure_status() const { return 0; }
};

// The transport that an IVADI_LINK value names (nullptr or "" is the
// platform's default: the USB adapter, on Windows the driver library). For a
// value of no known form it says so with the accepted forms (say_why)
// and gives nullptr. The forms are the table in transport_choice.cpp.
std::unique_ptr<Transport> make_transport(const char* ivadi_link);

// One factory per transport file, from the text after the form's prefix
// (empty for a form without one). nullptr when that text is not of the form;
// otherwise the transport, which finds out whether its link can be used only
// when it is listed.
using TransportFactory = std::unique_ptr<Transport> (*)(const std::string& argument);
std::unique_ptr<Transport> make_unix_transport(const std::string& path);
std::unique_ptr<Transport> make_tcp_transport(const std::string& host_port);
// A serial device: a path on Linux, COMn or \\.\COMn on Windows.
std::unique_ptr<Transport> make_tty_transport(const std::string& path);
std::unique_ptr<Transport> make_usb_transport(const std::string& serial_filter);
// The adapter maker's driver library, loaded at run time (d2xx).
std::unique_ptr<Transport> make_d2xx_transport(const std::string& none);
