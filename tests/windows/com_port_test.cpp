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

// Client to server, every value travels in command bytes, in the byte after
// a stray unlock and in request offsets; server to client, in file data.
// Then a whole visit: listing, serving, ranges. Any translation (CR/LF, a
// control character taken as flow control or end of file, a dropped 0 byte)
// shows as a wrong byte or log line.
TEST_F(ComPort, CarriesEveryByteValueBothWaysAndServesAVisit) {
    Bytes content(65536 + 100);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ (i >> 8));
    tree.make_dir("t");
    tree.write_file("t/data.bin", content);
    const std::string dir = tree.path("t"), file = dir + "/data.bin";
    start_on_port("device");
    if (HasFatalFailure()) return;
    int probes = server.startup_probes();
    std::string expected;
    for (int i = 0; i < probes; ++i)
        expected += ready_line(i);

    Bytes commands;
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b < CMD_READY || b > CMD_LOCK_FILE) commands.push_back(static_cast<uint8_t>(b));
    for (int b = 0; b <= 0xFF; ++b) {
        commands.push_back(CMD_UNLOCK);
        commands.push_back(static_cast<uint8_t>(b));
    }
    server.send(commands);
    EXPECT_TRUE(server.in_step());
    for (size_t i = 0; i < 250; ++i)
        expected += UNKNOWN_LINE;
    for (int i = 0; i < 256; ++i)
        expected += STRAY_UNLOCK_LINE;
    expected += ready_line(probes++);

    server.send(open_path_command(dir));
    server.send({CMD_READ_ENTRY, CMD_READ_ENTRY});
    Bytes listed{ANS_READY, ANS_READY};
    Bytes record = entry_record(file, static_cast<int32_t>(content.size()), false);
    listed.insert(listed.end(), record.begin(), record.end());
    listed.push_back(ANS_READY);
    Bytes zero = zero_record();
    listed.insert(listed.end(), zero.begin(), zero.end());
    EXPECT_EQ(server.receive(listed.size()), listed);
    expected += listing_header(dir) +
                listed_line("data.bin", static_cast<int32_t>(content.size()), false) +
                sending_entry_line(file) + NULL_ENTRY_LINE;

    server.send(serve_file_command(file));
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(2), bytes({ANS_READY, ANS_READY}));
    expected += SERVE_FILE_LINE + opened_line(file) + LOCK_FILE_LINE;
    const uint32_t whole = static_cast<uint32_t>(content.size());
    server.send(request(0, whole));
    EXPECT_EQ(server.receive(whole), content);
    expected += read_line(0, whole);
    for (uint32_t i = 0; i < 64; ++i) {
        // Offsets whose bytes are 0..255 in turn; all but the first lie past
        // the end, so the replies are all 0 bytes.
        uint32_t offset = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
        server.send(request(offset, 16));
        Bytes reply(16, 0);
        for (uint32_t at = 0; at < 16 && offset + at < whole; ++at)
            reply[at] = content[offset + at];
        EXPECT_EQ(server.receive(16), reply) << "offset " << offset;
        expected += read_line(offset, 16);
    }
    server.send(request(0, 0));
    EXPECT_TRUE(server.in_step());
    expected += UNLOCK_FILE_LINE + ready_line(probes++);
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

// The message with the system's text for the error (wine's own wording)
// replaced by TEXT.
std::string with_text_elided(std::string message) {
    size_t from = message.find(": "), to = message.rfind(" (error ");
    if (from == std::string::npos || to == std::string::npos || to < from) return message;
    return message.replace(from + 2, to - from - 2, "TEXT");
}

// A port that does not exist: the reason on stderr, the usual log and status.
TEST(ComPortMissing, SaysWhyThePortCannotBeOpened) {
    ServerHarness server;
    ServerHarness::Options options;
    options.ivadi_link = "tty:COM99";
    ASSERT_TRUE(server.start(options));
    EXPECT_EQ(server.wait_exit(WINE_START_MS), 0);
    EXPECT_EQ(server.log_after_banner(), LINK_NO_DEVICE);
    EXPECT_EQ(with_text_elided(server.errors()),
              logged(LINK_PORT_FAILED, "open", "COM99", "TEXT", 2ul));
}

} // namespace
} // namespace e2e
