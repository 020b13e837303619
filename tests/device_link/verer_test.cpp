// SPDX-License-Identifier: MIT
// The device link over a scripted fake of the library: chunking, the open
// sequence's failure messages and statuses, and closing at most once.
#include "captured_log.h"
#include "expected_log.h"
#include "fake_ftd2xx.h"
#include "verer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sizes come back in call order; for FT_Purge they are the masks. They cover the calls since the
// last fake_reset or open_ok, which both empty the list.
std::vector<DWORD> transfer_sizes(const char* name) {
    std::vector<DWORD> sizes;
    for (const FakeCall& call : fake().calls)
        if (call.name == name) sizes.push_back(call.count);
    return sizes;
}

// Counts from the call list, so a close with a wrong handle is counted too, which the fake's
// closes field would leave out.
int close_calls() {
    int closes = 0;
    for (const FakeCall& call : fake().calls)
        closes += call.name == "FT_Close";
    return closes;
}

// Opens through the fake; returns the exit status, or -1000 when it returned.
int open_link(std::string& output) {
    testing::internal::CaptureStdout();
    // No status that these tests expect from an exit (0 or -1), so a plain return cannot be
    // mistaken for one.
    int result = -1000;
    try {
        EXPECT_EQ(verer_open(), 0);
    } catch (const ProcessExit& exit) {
        result = exit.status;
    }
    // Placed after the catch so that the capture ends on both paths; a capture left running would
    // spoil the next one.
    output = captured_log();
    return result;
}

// A failed ASSERT here returns from this helper only; the calling test goes on.
void open_ok() {
    std::string output;
    ASSERT_EQ(open_link(output), -1000) << output;
    // Drops the open sequence, so that sizes and fail_on_nth count from the first transfer.
    fake().calls.clear();
}

struct ChunkCase {
    uint32_t count;
    std::vector<DWORD> calls;
};

// Sizes around one and two full chunks, and one with a remainder: 200000 is 3 x 63448 = 190344
// plus 9656. A count of 0 must make no library call at all, since the fake treats an empty
// transfer as misuse.
const std::vector<ChunkCase> chunk_cases = {
    {0, {}},
    {1, {1}},
    {63447, {63447}},
    {63448, {63448}},
    {63449, {63448, 1}},
    {126896, {63448, 63448}},
    {200000, {63448, 63448, 63448, 9656}},
};

TEST(DeviceLink, WritesAreSplitIntoChunksOfAtMost63448) {
    for (const ChunkCase& c : chunk_cases) {
        fake_reset();
        open_ok();
        std::vector<uint8_t> data(c.count);
        // The pattern repeats every 256 bytes, and 63448 is not a multiple of 256, so a chunk sent
        // from the wrong chunk's offset shows up in the comparison.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(verer_write(data.data(), c.count), 0);
        EXPECT_EQ(transfer_sizes("FT_Write"), c.calls) << "count " << c.count;
        EXPECT_EQ(fake().written, data) << "count " << c.count;
    }
}

TEST(DeviceLink, ReadsAreSplitIntoChunksOfAtMost63448) {
    for (const ChunkCase& c : chunk_cases) {
        fake_reset();
        open_ok();
        for (uint32_t i = 0; i < c.count; ++i)
            fake().to_read.push_back(static_cast<uint8_t>(i * 3));
        std::vector<uint8_t> data(c.count);
        std::vector<uint8_t> expected = fake().to_read;
        EXPECT_EQ(verer_read(data.data(), c.count), 0);
        EXPECT_EQ(transfer_sizes("FT_Read"), c.calls) << "count " << c.count;
        EXPECT_EQ(data, expected) << "count " << c.count;
    }
}

TEST(DeviceLink, OpenConfiguresTheAdapterInOrder) {
    fake_reset();
    std::string output;
    EXPECT_EQ(open_link(output), -1000);
    // A successful open logs nothing.
    EXPECT_EQ(output, "");
    std::vector<std::string> names;
    for (const FakeCall& call : fake().calls)
        names.push_back(call.name);
    EXPECT_EQ(names, (std::vector<std::string>{"FT_ListDevices", "FT_OpenEx", "FT_ResetDevice",
                                               "FT_SetTimeouts", "FT_Purge", "FT_Purge",
                                               "FT_SetUSBParameters"}));
    // Two separate purges, mask 1 before mask 2, not one call with both bits.
    EXPECT_EQ(transfer_sizes("FT_Purge"), (std::vector<DWORD>{1, 2}));
}

// closes is 0 for the steps that fail before a handle exists and 1 for the later ones, which must
// release it.
struct OpenFailure {
    const char* call;
    int nth;
    std::string message;
    int closes;
};

TEST(DeviceLink, EachOpenStepFailureHasItsMessageAndExitsZero) {
    const int IO_ERROR = static_cast<int>(FT_IO_ERROR); // what the fake fails with
    const std::vector<OpenFailure> cases = {
        {"FT_ListDevices", 1, VERER_NO_DEVICE, 0},
        {"FT_OpenEx", 1, VERER_NO_CONNECT, 0},
        {"FT_ResetDevice", 1, e2e::logged(VERER_RESET_FAILED, IO_ERROR), 1},
        {"FT_SetTimeouts", 1, e2e::logged(VERER_TIMEOUTS_FAILED, IO_ERROR), 1},
        {"FT_Purge", 1, e2e::logged(VERER_PURGE_FAILED, IO_ERROR), 1},
        {"FT_Purge", 2, e2e::logged(VERER_PURGE_FAILED, IO_ERROR), 1},
        {"FT_SetUSBParameters", 1, e2e::logged(VERER_USB_PARAMETERS_FAILED, IO_ERROR), 1},
    };
    for (const OpenFailure& c : cases) {
        FakeLibrary& lib = fake_reset();
        lib.fail_call = c.call;
        lib.fail_on_nth = c.nth;
        std::string output;
        EXPECT_EQ(open_link(output), 0) << c.call;
        EXPECT_EQ(output, c.message) << c.call;
        EXPECT_EQ(close_calls(), c.closes) << c.call;
        // The last call is the failed step itself, or the close that follows it, so no later step
        // was tried.
        EXPECT_EQ(lib.calls.back().name, c.closes ? "FT_Close" : c.call) << "no step after it";
    }
}

// Only mask 1 is logged, because fail_on_nth is 1 by default and the open ends there.
TEST(DeviceLink, FirstPurgeFailureSkipsTheSecond) {
    fake_reset().fail_call = "FT_Purge";
    std::string output;
    open_link(output);
    EXPECT_EQ(transfer_sizes("FT_Purge"), (std::vector<DWORD>{1}));
}

TEST(DeviceLink, StatusIsPrintedAsSignedDecimal) {
    FakeLibrary& lib = fake_reset();
    lib.fail_call = "FT_ResetDevice";
    // All 32 bits set reads as -1 when signed; printed unsigned it would be 4294967295.
    lib.fail_status = 0xFFFFFFFF;
    std::string output;
    open_link(output);
    EXPECT_EQ(output, e2e::logged(VERER_RESET_FAILED, -1));
}

struct TransferFailure {
    const char* call;
    const char* message;
};

// 100000 bytes make two chunks, 63448 and 36552. The first succeeds and the second fails, so the
// link breaks in the middle of a transfer.
TEST(DeviceLink, FailedTransferClosesOnceAndExitsMinusOne) {
    const std::vector<TransferFailure> cases = {
        {"FT_Read", VERER_READ_ERROR},
        {"FT_Write", VERER_WRITE_ERROR},
    };
    for (const TransferFailure& c : cases) {
        fake_reset();
        open_ok();
        // Set after open_ok, which has emptied the call list, so the 2 counts transfers alone.
        fake().fail_call = c.call;
        fake().fail_on_nth = 2; // the second chunk fails
        std::vector<uint8_t> data(100000);
        // Enough data for both chunks, so the read fails by the script and not because the data
        // ran out.
        fake().to_read.assign(data.size(), 0);
        testing::internal::CaptureStdout();
        // Differs from the expected -1, so a transfer that returns without ending the process is
        // noticed.
        int status = 0;
        try {
            if (std::string(c.call) == "FT_Read")
                verer_read(data.data(), 100000);
            else
                verer_write(data.data(), 100000);
        } catch (const ProcessExit& exit) {
            status = exit.status;
        }
        // The fake end_process only throws, so the handler is called by hand. The failed transfer
        // and this call together must give one FT_Close and one farewell, after the error message.
        verer_close(); // the exit handler, as at process exit
        std::string output = captured_log();
        EXPECT_EQ(status, -1) << c.call;
        EXPECT_EQ(output, std::string(c.message) + VERER_FAREWELL) << c.call;
        EXPECT_EQ(close_calls(), 1) << c.call << ": the handle is closed exactly once";
    }
}

// The farewell comes with each call, but the handle is released by the first alone.
TEST(DeviceLink, CloseAtExitPrintsFarewellAndClosesOnce) {
    fake_reset();
    open_ok();
    testing::internal::CaptureStdout();
    verer_close();
    verer_close();
    EXPECT_EQ(captured_log(), std::string(VERER_FAREWELL) + VERER_FAREWELL);
    EXPECT_EQ(close_calls(), 1);
}

TEST(DeviceLink, ByteHelpersMoveOneByte) {
    fake_reset();
    open_ok();
    // Assigned after the open, which reads nothing, so read_pos is still 0 and this byte is the
    // next one delivered.
    fake().to_read = {0xAB};
    EXPECT_EQ(verer_read_byte(), 0xAB);
    verer_send_byte(&ANS_READY);
    EXPECT_EQ(fake().written, (std::vector<uint8_t>{ANS_READY}));
    EXPECT_EQ(transfer_sizes("FT_Read"), (std::vector<DWORD>{1}));
}

} // namespace
