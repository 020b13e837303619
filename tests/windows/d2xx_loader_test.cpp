// SPDX-License-Identifier: MIT
// The driver-library loader (IVADI_LINK=d2xx; on Windows the default link)
// against the test fake of the library: the server runs as a user would run
// it, with the fake, with a broken fake that lacks FT_Close, with an older
// one that lacks the latency timer and event character calls, or with no
// library at all, natively or under wine. The test is the fake's far end.
//
// Environment (set by CMake):
//   IVADI_D2XX_STAGE  the folder whose fake/, partial/, plain/ and none/ hold each
//                     library variant (and, for wine, a copy of ivadi-serve.exe)
//   IVADI_SERVE       Linux: the server executable
//   IVADI_WINE        the wine command: the Windows program is run under it
//   IVADI_REQUIRE_WINE=1  a missing wine or Windows build fails, not skips
#include "server_harness.h"
#include "temp_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

using e2e::Bytes;
using e2e::env_or_empty;

bool under_wine() {
    return !env_or_empty("IVADI_WINE").empty();
}

std::string library_name() {
    return under_wine() ? "ftd2xx.dll" : "libftd2xx.so";
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Why the chosen server cannot run here, or "" when it can.
std::string missing_prerequisite() {
    std::string stage = env_or_empty("IVADI_D2XX_STAGE");
    if (stage.empty()) return "IVADI_D2XX_STAGE is not set";
    if (!under_wine()) return "";
    if (!exists(stage + "/fake/ivadi-serve.exe"))
        return "no Windows build with the test fake at " + stage + " (make windows)";
    return "";
}

#define SKIP_WITHOUT_PREREQUISITES()                                                               \
    do {                                                                                           \
        std::string missing = missing_prerequisite();                                              \
        if (!missing.empty()) {                                                                    \
            if (!env_or_empty("IVADI_REQUIRE_WINE").empty()) FAIL() << missing;                    \
            GTEST_SKIP() << missing;                                                               \
        }                                                                                          \
    } while (0)

std::string strip_crlf(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

std::string after_first_line(const std::string& text) {
    size_t end = text.find('\n');
    return end == std::string::npos ? "" : text.substr(end + 1);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// One run of the server with a library variant, its far end listening.
struct LoaderRun {
    e2e::TempTree tree;
    client_side::Listener far_end;
    e2e::ChildProcess server;
    std::string trace = tree.path("trace");

    // link: IVADI_LINK, or nullptr for the platform's way to the library
    // (unset on Windows, where it is the default; d2xx elsewhere).
    testing::AssertionResult start(const std::string& library, const char* fail,
                                   const char* link = nullptr) {
        client_side::LinkAddress address;
        address.kind = client_side::LinkKind::tcp;
        address.host = "127.0.0.1";
        if (client_side::Status s = far_end.listen_on(address); !s)
            return testing::AssertionFailure() << s.error;
        std::string stage = env_or_empty("IVADI_D2XX_STAGE") + "/" + library;
        e2e::ChildProcess::Launch launch;
        if (under_wine()) {
            launch.argv = {env_or_empty("IVADI_WINE"), stage + "/ivadi-serve.exe"};
        } else {
            launch.argv = {env_or_empty("IVADI_SERVE")};
            launch.env.push_back({"LD_LIBRARY_PATH", stage});
        }
        if (link != nullptr)
            launch.env.push_back({"IVADI_LINK", std::string(link)});
        else if (under_wine())
            launch.env.push_back({"IVADI_LINK", std::nullopt});
        else
            launch.env.push_back({"IVADI_LINK", std::string("d2xx")});
        launch.env.push_back(
            {"IVADI_FAKE_D2XX_LINK", "tcp:127.0.0.1:" + std::to_string(far_end.address().port)});
        launch.env.push_back({"IVADI_FAKE_D2XX_TRACE", trace});
        launch.env.push_back({"IVADI_FAKE_D2XX_FAIL",
                              fail != nullptr ? std::optional<std::string>(fail) : std::nullopt});
        return server.start(launch);
    }

    // Takes the connection that the fake opens for the server; fails at once,
    // with all that the server printed, when the server ends first.
    testing::AssertionResult accept(client_side::Connection& link);

    // The log after the banner, with the console's "\r\n" as "\n".
    std::string log() { return after_first_line(strip_crlf(server.out())); }
    std::string errors() { return strip_crlf(server.err()); }
};

constexpr int EXIT_TIMEOUT_MS = 60000; // a first start of wine is slow

testing::AssertionResult LoaderRun::accept(client_side::Connection& link) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_TIMEOUT_MS);
    while (!far_end.accept_one(50, link)) {
        if (std::optional<int> status = server.poll_exit()) {
            server.wait_exit();
            return testing::AssertionFailure()
                   << "the server ended with status " << *status
                   << " before it connected; its log: " << e2e::printable(server.out())
                   << " stderr: " << e2e::printable(server.err());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return testing::AssertionFailure()
                   << "the server did not connect within " << EXIT_TIMEOUT_MS << " ms";
    }
    return testing::AssertionSuccess();
}

const std::vector<std::string> OPENED = {"FT_ListDevices 0 0x40000001", "FT_OpenEx FAKE0001 1"};
const std::vector<std::string> CONFIGURED = {
    "FT_ListDevices 0 0x40000001", "FT_OpenEx FAKE0001 1", "FT_ResetDevice",
    "FT_SetTimeouts 0 0",          "FT_Purge 1",           "FT_Purge 2",
    "FT_SetUSBParameters 65536 0"};

// The chip's own settings that follow, where the library has them: the
// latency timer, the event character 0, and reads that time out after a
// quiet second.
const std::vector<std::string> CHIP_SET = {"FT_SetLatencyTimer 2", "FT_SetChars 0 1 0 0",
                                           "FT_SetTimeouts 1000 0"};

std::vector<std::string> first(size_t count, const std::vector<std::string>& calls) {
    return {calls.begin(), calls.begin() + static_cast<long>(count)};
}

std::vector<std::string> then(std::vector<std::string> calls,
                              const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

std::vector<std::string> closed(std::vector<std::string> calls) {
    calls.push_back("FT_Close");
    return calls;
}

std::string library_says(const char* format, const char* call, unsigned status = 0) {
    return e2e::logged(format, library_name().c_str(), call, status);
}

struct FailCase {
    const char* name;
    const char* fail; // IVADI_FAKE_D2XX_FAIL
    bool probe;       // the far end sends CMD_READY first
    std::string log;  // after the banner
    int exit_status;
    std::vector<std::string> calls;
};

// Names the case in failure messages, in place of its bytes.
void PrintTo(const FailCase& c, std::ostream* out) {
    *out << c.name;
}

class D2xxFailure : public testing::TestWithParam<FailCase> {};

// Each failing call gives its own message and exit status, and a handle that
// was opened is closed exactly once.
TEST_P(D2xxFailure, GivesTheMessageAndStatusOfTheFailedCall) {
    SKIP_WITHOUT_PREREQUISITES();
    const FailCase& c = GetParam();
    LoaderRun run;
    ASSERT_TRUE(run.start("fake", c.fail));
    client_side::Connection link;
    if (c.probe) {
        ASSERT_TRUE(run.accept(link));
        uint8_t ready = CMD_READY;
        ASSERT_TRUE(link.write_exact(&ready, 1));
        uint8_t answer = 0;
        // The acknowledge arrives unless it is the write that fails.
        if (std::string(c.fail) != "FT_Write") {
            ASSERT_TRUE(link.read_exact(&answer, 1));
            EXPECT_EQ(answer, ANS_READY);
        }
        link.close();
    }
    EXPECT_EQ(run.server.wait_exit(EXIT_TIMEOUT_MS), c.exit_status);
    EXPECT_EQ(run.log(), c.log);
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(lines_of(run.trace), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, D2xxFailure,
    testing::Values(
        FailCase{"ListDevices", "FT_ListDevices", false, VERER_NO_DEVICE, 0, first(1, OPENED)},
        FailCase{"OpenEx", "FT_OpenEx", false, VERER_NO_CONNECT, 0, OPENED},
        FailCase{"ResetDevice", "FT_ResetDevice", false, e2e::logged(VERER_RESET_FAILED, 18), 0,
                 closed(first(3, CONFIGURED))},
        FailCase{"SetTimeouts", "FT_SetTimeouts", false, e2e::logged(VERER_TIMEOUTS_FAILED, 18), 0,
                 closed(first(4, CONFIGURED))},
        FailCase{"FirstPurge", "FT_Purge", false, e2e::logged(VERER_PURGE_FAILED, 18), 0,
                 closed(first(5, CONFIGURED))},
        FailCase{"SecondPurge", "FT_Purge:2", false, e2e::logged(VERER_PURGE_FAILED, 18), 0,
                 closed(first(6, CONFIGURED))},
        FailCase{"SetUSBParameters", "FT_SetUSBParameters", false,
                 e2e::logged(VERER_USB_PARAMETERS_FAILED, 18), 0, closed(CONFIGURED)},
        FailCase{"Read", "FT_Read", false, e2e::closed_by_peer_tail(), 255,
                 closed(then(CONFIGURED, CHIP_SET))},
        FailCase{"Write", "FT_Write", true,
                 e2e::ready_line(0) + VERER_WRITE_ERROR + e2e::farewell(), 255,
                 closed(then(CONFIGURED, CHIP_SET))},
        // No failure: the far end leaving ends the session as on any link.
        FailCase{"None", "", true, e2e::ready_line(0) + e2e::closed_by_peer_tail(), 255,
                 closed(then(CONFIGURED, CHIP_SET))}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

struct LibraryCase {
    const char* name;
    const char* library;    // the folder: partial or none
    std::string error_line; // on stderr; "" to match only the library's name
};

void PrintTo(const LibraryCase& c, std::ostream* out) {
    *out << c.name;
}

class D2xxLibrary : public testing::TestWithParam<LibraryCase> {};

// A library that cannot be loaded, or lacks a call, is said in one line, and
// the server ends as when no adapter is listed; nothing of it is called.
TEST_P(D2xxLibrary, MissingOrIncompleteLibraryListsNoDevice) {
    SKIP_WITHOUT_PREREQUISITES();
    const LibraryCase& c = GetParam();
    LoaderRun run;
    ASSERT_TRUE(run.start(c.library, nullptr));
    EXPECT_EQ(run.server.wait_exit(EXIT_TIMEOUT_MS), 0);
    EXPECT_EQ(run.log(), VERER_NO_DEVICE);
    EXPECT_EQ(run.server.out().rfind("ivadi-serve ", 0), 0u) << "the banner comes first";
    std::string errors = run.errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    if (c.error_line.empty())
        EXPECT_NE(errors.find(library_name()), std::string::npos) << errors;
    else
        EXPECT_EQ(errors, c.error_line + "\n");
    EXPECT_FALSE(exists(run.trace));
}

INSTANTIATE_TEST_SUITE_P(Variants, D2xxLibrary,
                         testing::Values(LibraryCase{"Absent", "none", ""},
                                         LibraryCase{"WithoutClose", "partial",
                                                     "The adapter driver library " +
                                                         library_name() + " has no call FT_Close"}),
                         [](const testing::TestParamInfo<LibraryCase>& info) {
                             return std::string(info.param.name);
                         });

// A short session: two probes and a file's range, then the far end leaves.
// Empty when it went as on any link, else what went wrong.
std::string serve_session(LoaderRun& run, std::chrono::milliseconds between_probes) {
    Bytes content = e2e::pattern(300);
    run.tree.write_file("data.bin", content);
    std::string name = run.tree.path("data.bin");
    client_side::Connection link;
    if (testing::AssertionResult accepted = run.accept(link); !accepted) return accepted.message();
    link.set_timeout_ms(EXIT_TIMEOUT_MS);
    if (!client_side::probe(link)) return "first probe";
    std::this_thread::sleep_for(between_probes);
    if (!client_side::probe(link)) return "second probe";
    if (!client_side::serve_file(link, name) || !client_side::lock_file(link)) return "file";
    Bytes reply(200);
    if (!client_side::read_range(link, 10, 200, reply.data())) return "range";
    if (reply != Bytes(content.begin() + 10, content.begin() + 210)) return "wrong bytes";
    if (!client_side::unlock_file(link)) return "unlock";
    link.close();
    int status = run.server.wait_exit(EXIT_TIMEOUT_MS);
    std::string expected = e2e::ready_line(0) + e2e::ready_line(1) + e2e::SERVE_FILE_LINE +
                           e2e::opened_line(name) + e2e::LOCK_FILE_LINE + e2e::read_line(10, 200) +
                           e2e::UNLOCK_FILE_LINE + e2e::closed_by_peer_tail();
    if (status != 255) return "exit status " + std::to_string(status);
    if (run.log() != expected) return "log:\n" + run.log();
    return "";
}

struct ChipCase {
    const char* name;
    const char* library;                 // the folder: fake or plain
    const char* fail;                    // IVADI_FAKE_D2XX_FAIL
    bool idle;                           // a quiet second and more between the probes
    std::string error_line;              // all of stderr
    std::vector<std::string> chip_calls; // after the device link's settings
};

void PrintTo(const ChipCase& c, std::ostream* out) {
    *out << c.name;
}

class D2xxChipSettings : public testing::TestWithParam<ChipCase> {};

// The latency timer, the event character (which then follows the session's
// commands) and the idle timer are set where the library can; a library that
// lacks them or refuses one says so in one line, and the session serves as
// before.
TEST_P(D2xxChipSettings, AreBestEffortAndSaidOnce) {
    SKIP_WITHOUT_PREREQUISITES();
    const ChipCase& c = GetParam();
    LoaderRun run;
    ASSERT_TRUE(run.start(c.library, c.fail));
    using std::chrono::milliseconds;
    EXPECT_EQ(serve_session(run, milliseconds(c.idle ? 2500 : 0)), "");
    EXPECT_EQ(run.errors(), c.error_line);
    EXPECT_EQ(lines_of(run.trace), closed(then(CONFIGURED, c.chip_calls)));
}

const std::vector<std::string> NO_CALLS;
// The event character following the session's commands: the repeated probe
// becomes it, the next command sets it back to 0.
const std::vector<std::string> FOLLOWED = {"FT_SetChars " + std::to_string(CMD_READY) + " 1 0 0",
                                           "FT_SetChars 0 1 0 0"};
const std::vector<std::string> RAISED_AND_BACK = {"FT_SetLatencyTimer 16", "FT_SetLatencyTimer 2"};

INSTANTIATE_TEST_SUITE_P(
    Cases, D2xxChipSettings,
    testing::Values(ChipCase{"Present", "fake", nullptr, false, "", then(CHIP_SET, FOLLOWED)},
                    ChipCase{"Absent", "plain", nullptr, false,
                             library_says(D2XX_NO_EXTRA, "FT_SetLatencyTimer"), NO_CALLS},
                    ChipCase{"LatencyFails", "fake", "FT_SetLatencyTimer", false,
                             library_says(D2XX_EXTRA_FAILED, "FT_SetLatencyTimer", 18),
                             then(first(2, CHIP_SET), FOLLOWED)},
                    ChipCase{"CharsFail", "fake", "FT_SetChars", false,
                             library_says(D2XX_EXTRA_FAILED, "FT_SetChars", 18), CHIP_SET},
                    ChipCase{"QuietTimeoutFails", "fake", "FT_SetTimeouts:2", false,
                             library_says(D2XX_EXTRA_FAILED, "FT_SetTimeouts", 18),
                             then(CHIP_SET, FOLLOWED)},
                    // After a quiet second the timer goes up; the next byte sets it back.
                    ChipCase{"Idle", "fake", nullptr, true, "",
                             then(then(CHIP_SET, RAISED_AND_BACK), FOLLOWED)},
                    // A timer that cannot go up stays at 2 ms, and the link stops trying.
                    ChipCase{"IdleRaiseFails", "fake", "FT_SetLatencyTimer:2", true,
                             library_says(D2XX_EXTRA_FAILED, "FT_SetLatencyTimer", 18),
                             then(then(CHIP_SET, {"FT_SetLatencyTimer 16"}), FOLLOWED)}),
    [](const testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

// A link setting of no known form names the forms that this platform offers.
TEST(D2xxLinkSetting, UnknownFormNamesThePlatformsForms) {
    SKIP_WITHOUT_PREREQUISITES();
    LoaderRun run;
    ASSERT_TRUE(run.start("fake", nullptr, "serial:COM1"));
    EXPECT_EQ(run.server.wait_exit(EXIT_TIMEOUT_MS), 0);
    EXPECT_EQ(run.log(), VERER_NO_DEVICE);
    std::string forms = under_wine()
                            ? "tcp:HOST:PORT, tty:COMn or d2xx"
                            : "unix:PATH, tcp:HOST:PORT, tty:PATH, usb, usb:SERIAL or d2xx";
    EXPECT_EQ(run.errors(), "IVADI_LINK=\"serial:COM1\" is not a known link; use " + forms + "\n");
    EXPECT_FALSE(exists(run.trace));
}

// Bytes cross the library both ways in pieces smaller than the transfers
// (the fake moves at most 1000 bytes per call): a file name of 1024 bytes in,
// a 3000-byte range out.
TEST(D2xxTransfer, MovesEveryByteOfLongTransfers) {
    SKIP_WITHOUT_PREREQUISITES();
    LoaderRun run;
    Bytes content = e2e::pattern(5000);
    run.tree.write_file("data.bin", content);
    std::string name = run.tree.path("data.bin");
    ASSERT_TRUE(run.start("fake", nullptr));
    client_side::Connection link;
    ASSERT_TRUE(run.accept(link));
    link.set_timeout_ms(EXIT_TIMEOUT_MS);
    ASSERT_TRUE(client_side::probe(link));
    ASSERT_TRUE(client_side::serve_file(link, name));
    ASSERT_TRUE(client_side::lock_file(link));
    Bytes reply(3000);
    client_side::Status got = client_side::read_range(link, 100, 3000, reply.data());
    ASSERT_TRUE(got) << got.error;
    EXPECT_EQ(reply, Bytes(content.begin() + 100, content.begin() + 3100));
    ASSERT_TRUE(client_side::unlock_file(link));
    link.close();
    EXPECT_EQ(run.server.wait_exit(EXIT_TIMEOUT_MS), 255);
    EXPECT_EQ(run.log(), e2e::ready_line(0) + e2e::SERVE_FILE_LINE + e2e::opened_line(name) +
                             e2e::LOCK_FILE_LINE + e2e::read_line(100, 3000) +
                             e2e::UNLOCK_FILE_LINE + e2e::closed_by_peer_tail());
}

} // namespace
