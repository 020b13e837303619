// SPDX-License-Identifier: MIT
// IVADI_LINK: which transport the adapter library drives. The forms are one
// table; the accepted-forms message is made from it, so a new transport is one
// file and one row here.
#include "adapter_library_texts.h"
#include "log.h"
#include "transport.h"

#include <cstring>

namespace {

// Where a transport exists.
enum : unsigned { POSIX = 1, WINDOWS = 2 };

// A row's factory on the platforms whose build compiles its file; on the
// others it is compiled out, so that the row needs no symbol there.
#ifdef _WIN32
constexpr unsigned THIS_PLATFORM = WINDOWS;
#define ON_POSIX(factory) nullptr
#define ON_WINDOWS(factory) factory
#else
constexpr unsigned THIS_PLATFORM = POSIX;
#define ON_POSIX(factory) factory
#define ON_WINDOWS(factory) nullptr
#endif

struct TransportForm {
    const char* prefix;    // the whole value, or its start when it ends in ':'
    const char* syntax;    // as the accepted-forms message shows it
    unsigned platforms;    // where the transport exists
    unsigned default_on;   // where an unset or empty IVADI_LINK means this form
    TransportFactory make; // this build's factory, from the text after the prefix
};

// In the order the accepted-forms message names them. A transport that
// exists on both platforms in different files (a serial line is
// transport_tty.cpp on Linux, a file of its own on Windows) has one row per
// platform, each with the syntax that platform shows and, through ON_POSIX or
// ON_WINDOWS, the factory that platform's file defines.
constexpr TransportForm TRANSPORT_FORMS[] = {
    {"unix:", "unix:PATH", POSIX, 0, ON_POSIX(make_unix_transport)},
    {"tcp:", "tcp:HOST:PORT", POSIX | WINDOWS, 0, make_tcp_transport},
    {"tty:", "tty:PATH", POSIX, 0, ON_POSIX(make_tty_transport)},
    {"tty:", "tty:COMn", WINDOWS, 0, ON_WINDOWS(make_tty_transport)},
    {"usb", "usb", POSIX, POSIX, ON_POSIX(make_usb_transport)},
    {"usb:", "usb:SERIAL", POSIX, 0, ON_POSIX(make_usb_transport)},
    {"d2xx", "d2xx", POSIX | WINDOWS, WINDOWS, make_d2xx_transport},
};

// A row of this platform. A row whose factory is compiled out is left out of
// the forms too, which the tests of the accepted-forms message would show.
bool here(const TransportForm& form) {
    return (form.platforms & THIS_PLATFORM) != 0 && form.make != nullptr;
}

// Whether setting is of form's shape; gives the text after the prefix.
bool matches(const TransportForm& form, const std::string& setting, std::string& argument) {
    if (setting.empty()) return (form.default_on & THIS_PLATFORM) != 0;
    size_t length = std::strlen(form.prefix);
    if (form.prefix[length - 1] != ':') return setting == form.prefix;
    if (setting.size() <= length || setting.compare(0, length, form.prefix) != 0) return false;
    argument = setting.substr(length);
    return true;
}

// "a, b or c", from the forms of this platform.
std::string accepted_forms() {
    std::string forms, last;
    for (const TransportForm& form : TRANSPORT_FORMS) {
        if (!here(form)) continue;
        if (!last.empty()) forms += forms.empty() ? last : ", " + last;
        last = form.syntax;
    }
    return forms.empty() ? last : forms + " or " + last;
}

} // namespace

std::unique_ptr<Transport> make_transport(const char* ivadi_link) {
    std::string setting = ivadi_link != nullptr ? ivadi_link : "";
    for (const TransportForm& form : TRANSPORT_FORMS) {
        std::string argument;
        if (!here(form) || !matches(form, setting, argument)) continue;
        if (std::unique_ptr<Transport> transport = form.make(argument)) return transport;
        break; // the right prefix, but what follows is not of the form
    }
    say_why(ADAPTER_LIBRARY_UNKNOWN_FORM, setting.c_str(), accepted_forms().c_str());
    return nullptr;
}
