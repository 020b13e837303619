// Start-up and shutdown through the real executable: the banner, a link that
// cannot be reached, an unknown link setting, and the ways a session ends.
#include "e2e_fixture.h"

#include <netinet/in.h>
#include <regex>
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
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(E2e, BannerIsOneLineWithNameAndVersion) {
    start();
    server.close_link();
    server.wait_exit();
    EXPECT_TRUE(std::regex_match(server.banner(), std::regex(R"(ivadi-serve \d+\.\d+\.\d+)")))
        << printable(server.banner());
}

// With nothing to reach, listing device 0 fails: the banner, the message with
// no line end, status 0 and no farewell line (the adapter was never opened).
TEST_F(E2e, NoPeerEndsWithStatusZeroAndNoLineEnd) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    struct Case {
        const char* what;
        std::optional<std::string> link; // nullopt: IVADI_LINK unset
        bool stderr_empty; // false where a USB library may explain, or a build not know the form
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", std::string(""), false},
        {"usb", std::string("usb"), false},
        {"unix socket nobody listens on", "unix:" + tree.path("nobody"), !foreign_server()},
        {"refused tcp port", "tcp:127.0.0.1:" + std::to_string(refusing.port()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerHarness lone;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.no_link = !c.link;
        options.ivadi_link = c.link;
        ASSERT_TRUE(lone.start(options));
        EXPECT_EQ(lone.wait_exit(), 0);
        EXPECT_LOG(lone.log_after_banner(), LINK_NO_DEVICE);
        if (c.stderr_empty) {
            EXPECT_EQ(lone.errors(), "");
        }
    }
}

TEST_F(E2e, UnknownLinkFormNamesTheAcceptedFormsAndFindsNoDevice) {
    for (const std::string value : {"bogus", "unix:", "tty:", "tcp:127.0.0.1", "tcp::99",
                                    "serial:/dev/ttyS0", "UNIX:/tmp/x"}) {
        SCOPED_TRACE(value);
        ServerHarness lone;
        ServerHarness::Options options;
        options.cwd = tree.root();
        options.ivadi_link = value;
        ASSERT_TRUE(lone.start(options));
        EXPECT_EQ(lone.wait_exit(), 0);
        EXPECT_LOG(lone.log_after_banner(), LINK_NO_DEVICE);
        std::string errors = lone.errors();
        EXPECT_NE(errors.find("IVADI_LINK=" + value), std::string::npos) << errors;
        EXPECT_NE(errors.find("tcp:HOST:PORT"), std::string::npos) << errors;
        if (!foreign_server()) {
            EXPECT_NE(errors.find("unix:PATH"), std::string::npos) << errors;
            EXPECT_NE(errors.find("tty:PATH"), std::string::npos) << errors;
        }
    }
}

TEST_F(E2e, ClientHangingUpEndsWithReadErrorStatus255AndFarewell) {
    start();
    EXPECT_LOG(hang_up(), closed_by_peer_tail());
}

TEST_F(E2e, ArgumentsAreIgnored) {
    ServerHarness::Options options;
    options.args = {"--help", "-v", "/etc"};
    start(options);
    EXPECT_TRUE(server.in_step());
    EXPECT_LOG(hang_up(), ready_line(0) + closed_by_peer_tail());
}

// A client that hangs up while the server sends is a failed write: the
// server ends with status 255 through its write error, not through SIGPIPE.
TEST_F(E2e, ClientGoneDuringReplyIsWriteErrorNotSignal) {
    tree.write_file("data", pattern(1000));
    start();
    server.send(serve_file_command(tree.path("data")));
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(2), bytes({ANS_READY, ANS_READY}));
    // 16 MiB cannot sit in any socket buffer, so the server is still writing
    // when the link goes, over unix and tcp alike.
    const uint32_t size = 16u << 20;
    server.send(request(0, size));
    server.close_link();
    EXPECT_EQ(server.wait_exit(), 255);
    EXPECT_LOG(server.log_after_banner(), SERVE_FILE_LINE + opened_line(tree.path("data")) +
                                              LOCK_FILE_LINE + read_line(0, size) +
                                              LINK_WRITE_ERROR + farewell());
    EXPECT_EQ(server.errors(), "");
}

TEST_F(E2e, ServerWaitsForACommandWithoutLimit) {
    start();
    EXPECT_TRUE(server.no_byte_within(500));
    EXPECT_TRUE(server.process().running());
    EXPECT_LOG(hang_up(), closed_by_peer_tail());
}

} // namespace
} // namespace e2e
