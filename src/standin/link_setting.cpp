// IVADI_LINK: which transport the stand-in library drives.
#include "protocol.h"
#include "transport.h"

#include <cstdio>
#include <cstring>

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// HOST:PORT, the port after the last colon; [v6-address]:PORT too.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

#ifdef _WIN32
constexpr const char* ACCEPTED_FORMS = "d2xx, tcp:HOST:PORT or tty:COMn";
#else
constexpr const char* ACCEPTED_FORMS =
    "unix:PATH, tcp:HOST:PORT, tty:PATH, usb, usb:SERIAL or d2xx";
#endif

void print_accepted_forms(const std::string& setting) {
    std::fprintf(stderr, LINK_UNKNOWN_FORM, setting.c_str(), ACCEPTED_FORMS);
}

} // namespace

std::unique_ptr<Transport> make_transport(const char* link_setting) {
    std::string setting = link_setting != nullptr ? link_setting : "";
    if (setting == "d2xx") return make_d2xx_transport();
#ifdef _WIN32
    // Windows reaches the adapter through the maker's driver by default.
    if (setting.empty()) return make_d2xx_transport();
#else
    if (setting.empty() || setting == "usb") return make_usb_transport("");
    if (starts_with(setting, "usb:") && setting.size() > 4)
        return make_usb_transport(setting.substr(4));
    if (starts_with(setting, "unix:") && setting.size() > 5)
        return make_unix_transport(setting.substr(5));
#endif
    if (starts_with(setting, "tty:") && setting.size() > 4)
        return make_tty_transport(setting.substr(4));
    std::string host, port;
    if (starts_with(setting, "tcp:") && split_host_port(setting.substr(4), host, port))
        return make_tcp_transport(host, port);
    print_accepted_forms(setting);
    return nullptr;
}
