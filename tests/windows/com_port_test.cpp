// SPDX-License-Identifier: MIT
// The Windows program's COM port link (IVADI_LINK=tty:COMn) under wine: the
// harness's pty is mapped as a COM port of the test's wine prefix by
// through_com_port.sh, which IVADI_TEST_SERVER runs the program through.
//
// Wine does not end a pending read of a COM port whose pty has been hung up,
// so these tests end each session by stopping the server, not by hanging up.
//
// Environment (set by CMake): IVADI_TEST_SERVER (through_com_port.sh with
// wine and ivadi-serve.exe), WINEPREFIX, IVADI_TEST_CRLF=1.
#include "e2e_fixture.h"
#include "every_byte_session.h"

#include <cstdlib>

namespace e2e {
namespace {

constexpr int WINE_START_MS = 60000; // a first start of wine is slow

// IVADI_COM_FORM for through_com_port.sh: "device" names the port \\.\COMn.
class ComPort : public E2e {
  protected:
    void start_on_port(const char* form) {
        setenv("IVADI_COM_FORM", form, 1);
        ServerHarness::Options options;
        options.link = LinkKind::tty;
        options.connect_timeout_ms = WINE_START_MS;
        start(options);
    }
    // The session's log so far, once the server has been stopped.
    std::string stop() {
        server.process().kill();
        server.wait_exit();
        return server.log_after_banner();
    }
};

// Every byte value both ways and a whole visit (see every_byte_session.h),
// with the port named in the device form \\.\COMn.
TEST_F(ComPort, CarriesEveryByteValueBothWays) {
    start_on_port("device");
    if (HasFatalFailure()) return;
    std::string expected = play_every_byte_session(server, tree, "data.bin");
    EXPECT_LOG(stop(), expected);
    EXPECT_EQ(server.errors(), "");
}

// The short form COMn reaches the port as well.
TEST_F(ComPort, ShortNameReachesThePort) {
    start_on_port("short");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(server.in_step());
    std::string expected;
    for (int i = 0; i <= server.startup_probes(); ++i)
        expected += ready_line(i);
    EXPECT_LOG(stop(), expected);
}

// A port that does not exist: the reason on stderr, the usual log and status.
TEST(ComPortMissing, SaysWhyThePortCannotBeOpened) {
    ServerHarness server;
    ServerHarness::Options options;
    options.ivadi_link = "tty:COM99";
    ASSERT_TRUE(server.start(options));
    EXPECT_EQ(server.wait_exit(WINE_START_MS), 0);
    EXPECT_EQ(server.log_after_banner(), VERER_NO_DEVICE);
    // Wine's own wording of the reason, up to the code.
    const std::string said = server.errors();
    const std::string start =
        logged(ADAPTER_LIBRARY_TRANSPORT_FAILED, "tty:COM99", "cannot open", "");
    EXPECT_EQ(said.rfind(start.substr(0, start.size() - 1), 0), 0u) << said;
    EXPECT_NE(said.find("(error 2)\n"), std::string::npos) << said;
}

} // namespace
} // namespace e2e
