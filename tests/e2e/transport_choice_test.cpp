// SPDX-License-Identifier: MIT
// IVADI_LINK values that cannot be used, through the real executable: each
// says why in one line on standard error (a value of no known form, with the
// accepted forms), then the device link's "no device" message follows on
// standard output and the server ends with status 0.
#include "e2e_fixture.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// A TCP port on 127.0.0.1 that refuses connections for as long as it lives:
// bound, so no one else takes it, but not listening.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The forms the Linux build accepts, in the order its message names them.
const char* const LINUX_FORMS = "unix:PATH, tcp:HOST:PORT, tty:PATH, usb, usb:SERIAL or d2xx";

enum class Errors { exactly, one_line_starting, anything };

struct LinkCase {
    std::optional<std::string> link; // nullopt: IVADI_LINK unset
    Errors check;
    std::string errors;
    bool native_only; // a form, reason or library of the Linux build's own
};

// A value of no known form. Another build names its own forms.
LinkCase unknown(const std::string& value) {
    if (foreign_server())
        return {value, Errors::one_line_starting,
                "IVADI_LINK=\"" + value + "\" is not a known link; use ", false};
    return {value, Errors::exactly, logged(STANDIN_UNKNOWN_FORM, value.c_str(), LINUX_FORMS),
            false};
}

// A value whose link fails at the step what, for the system's reason error
// (0: a reason whose text depends on the machine). Another build gives its
// system's own text.
LinkCase cannot(const std::string& value, const char* what, int error, bool native_only) {
    if (error == 0 || foreign_server())
        return {value, Errors::one_line_starting, "IVADI_LINK=\"" + value + "\": " + what + ": ",
                native_only};
    return {value, Errors::exactly,
            logged(STANDIN_TRANSPORT_FAILED, value.c_str(), what, std::strerror(error)),
            native_only};
}

// tcp:HOST:PORT with a port of digits that no connection can go to.
LinkCase out_of_range(const std::string& value, const std::string& port) {
    return {value, Errors::exactly, logged(STANDIN_PORT_OUT_OF_RANGE, value.c_str(), port.c_str()),
            false};
}

testing::AssertionResult errors_match(const LinkCase& c, const std::string& errors) {
    bool one_line = errors.find('\n') + 1 == errors.size();
    bool ok =
        c.check == Errors::anything || (c.check == Errors::exactly && errors == c.errors) ||
        (c.check == Errors::one_line_starting && one_line &&
         errors.compare(0, c.errors.size(), c.errors) == 0 && errors.size() > c.errors.size() + 1);
    if (ok) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "standard error " << printable(errors)
           << (c.check == Errors::exactly ? ", not " : ", not a line starting ")
           << printable(c.errors);
}

TEST_F(E2e, EveryLinkThatCannotBeUsedSaysWhyAndFindsNoDevice) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), "0");
    tree.write_file("plain", std::string("not a socket or a terminal"));
    const std::string nobody = tree.path("nobody"), plain = tree.path("plain");
    const std::string long_path = "/" + std::string(107, 's'); // 108 bytes with its 0
    const std::string local = "tcp:127.0.0.1:";
    const std::vector<LinkCase> cases = {
        // The default adapter and usb: the USB library may explain, or find none.
        {std::nullopt, Errors::anything, "", false},
        {std::string(""), Errors::anything, "", false},
        {std::string("usb"), Errors::anything, "", true},
        {std::string("usb:NO-SUCH-SERIAL"), Errors::anything, "", true},
        // d2xx without the maker's library.
        {std::string("d2xx"), Errors::one_line_starting,
         "Could not load the adapter driver library libftd2xx.so: ", true},
        // Sockets and serial devices that cannot be reached, with the reason.
        cannot("unix:" + nobody, "cannot connect", ENOENT, true),
        cannot("unix:" + plain, "cannot connect", ECONNREFUSED, true),
        {"unix:" + long_path, Errors::exactly,
         logged(STANDIN_TRANSPORT_FAILED, ("unix:" + long_path).c_str(), "cannot connect",
                "a socket path has at most 107 bytes"),
         true},
        cannot(local + refusing.port(), "cannot connect", ECONNREFUSED, false),
        cannot("tcp:nohost.invalid:9", "cannot resolve nohost.invalid", 0, false),
        cannot("tty:" + nobody, "cannot open", ENOENT, true),
        cannot("tty:" + tree.root(), "cannot open", EISDIR, true),
        cannot("tty:" + plain, "not a serial device", ENOTTY, true),
        // The lowest and highest ports are of the form; nothing listens there.
        cannot(local + "1", "cannot connect", 0, false),
        cannot(local + "65535", "cannot connect", 0, false),
        // Malformed values: the accepted forms.
        unknown("bogus"),
        unknown("unix:"),
        unknown("tty:"),
        unknown("usb:"),
        unknown("d2xx:x"),
        unknown("serial:/dev/ttyS0"),
        unknown("UNIX:/tmp/x"),
        unknown("tcp:127.0.0.1"),
        unknown("tcp:127.0.0.1:"),
        unknown("tcp::99"),
        // The value quoted: a blank at its end shows.
        unknown("usb "),
        unknown("tcp:127.0.0.1:80 "),
        // A port of digits that no connection can go to.
        out_of_range(local + "0", "0"),
        out_of_range(local + "65536", "65536"),
        out_of_range(local + "70000", "70000"), // would wrap to 4464
        out_of_range(local + "99999", "99999"),
        out_of_range(local + "4294967376", "4294967376"), // would wrap to 80
        unknown(local + "-1"),
        unknown(local + "+80"),
        unknown(local + "80x"),
        unknown(local + "http"),
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.link ? "IVADI_LINK=" + *c.link : std::string("IVADI_LINK unset"));
        if (c.native_only && foreign_server()) continue;
        ServerHarness lone;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.no_link = !c.link;
        options.ivadi_link = c.link;
        ASSERT_TRUE(lone.start(options));
        EXPECT_EQ(lone.wait_exit(), 0);
        EXPECT_LOG(lone.log_after_banner(), VERER_NO_DEVICE);
        EXPECT_TRUE(errors_match(c, lone.errors()));
    }
}

} // namespace
} // namespace e2e
