// SPDX-License-Identifier: MIT
// The nine library calls over the usb transport, against a fake of libftdi:
// listing and selection, the settings made on open, the failing steps,
// exact-count reads and writes over partial results, and the chip's tuning as
// the libftdi calls it becomes.
#include "adapter_library_texts.h"
#include "fake_ftdi.h"
#include "ftd2xx.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr DWORD LIST_FLAGS = FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER;

// The usb link's line on standard error for a reason.
std::string usb_reason(const char* reason) {
    char line[256];
    std::snprintf(line, sizeof line, USB_FAILED, reason);
    return line;
}

class UsbTransport : public testing::Test {
  protected:
    void SetUp() override {
        reset_fake_ftdi();
        unsetenv("IVADI_LINK");
    }
    void TearDown() override {
        // Whatever the outcome, nothing of libftdi is left behind.
        EXPECT_EQ(fake_ftdi().live_contexts, 0);
        EXPECT_EQ(fake_ftdi().live_lists, 0);
    }

    // Lists device 0, opens it by the serial number listed and configures
    // it (unless a step of that is to fail), then reads the session's first
    // byte (0), at which the chip's tuning starts, unless not to.
    FT_HANDLE open_listed(bool first_read = true) {
        char serial[64];
        EXPECT_EQ(FT_ListDevices(nullptr, serial, LIST_FLAGS), FT_OK);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
        if (fake_ftdi().failing.empty()) {
            EXPECT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
            if (first_read) {
                fake_ftdi().read_results = {1};
                fake_ftdi().incoming = std::string(1, '\0');
                char byte = 1;
                DWORD received = 0;
                EXPECT_EQ(FT_Read(handle, &byte, 1, &received), FT_OK);
                EXPECT_EQ(byte, '\0');
            }
        }
        fake_ftdi().calls.clear();
        return handle;
    }
};

TEST_F(UsbTransport, OpenAndConfigureMakeTheSettings) {
    fake_ftdi().devices = {{"A1"}, {"B2"}};
    char serial[64];
    ASSERT_EQ(FT_ListDevices(nullptr, serial, LIST_FLAGS), FT_OK);
    EXPECT_STREQ(serial, "A1");
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_EQ(FT_ResetDevice(handle), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(handle, 0, 0), FT_OK);
    EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(FT_Purge(handle, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);

    // Receive is purged with tciflush, transmit with tcoflush.
    // Each write leaves as one transfer: the write chunk holds the largest.
    std::vector<std::string> expected = {"open A1",  "reset",           "tciflush",
                                         "tcoflush", "chunksize 65536", "write_chunksize 65536"};
    EXPECT_EQ(fake_ftdi().calls, expected);
    EXPECT_EQ(fake_ftdi().context->usb_read_timeout, 0); // libusb: no time limit
    EXPECT_EQ(fake_ftdi().context->usb_write_timeout, 0);

    // The chip's tuning starts at the first read, before it waits: the
    // latency timer at 2 ms, the event character 0.
    fake_ftdi().read_results = {1};
    fake_ftdi().incoming = "\x15";
    char byte = 0;
    DWORD received = 0;
    ASSERT_EQ(FT_Read(handle, &byte, 1, &received), FT_OK);
    expected.insert(expected.end(), {"latency 2", "event 0", "read 1"});
    EXPECT_EQ(fake_ftdi().calls, expected);

    EXPECT_EQ(FT_Close(handle), FT_OK);
    expected.insert(expected.end(), {"close", "free"});
    EXPECT_EQ(fake_ftdi().calls, expected);
}

struct ListCase {
    const char* link;                // IVADI_LINK, or unset
    std::vector<FakeDevice> devices; // attached
    bool usb_unusable;
    int find_all_error;
    std::optional<std::string> listed; // serial given, or a failed listing
    std::string opened;                // the open call then made
    std::string why;                   // the line on stderr
};

// A line of the usb link's own on standard error.
template <typename... Args> std::string line(const char* format, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

TEST_F(UsbTransport, ListsTheFirstOrTheSelectedDevice) {
    const std::vector<FakeDevice> one = {{"A1"}};
    const std::vector<FakeDevice> two = {{"A1", true, "FT232R USB UART", 3, 14}, {"B2"}};
    const std::vector<FakeDevice> unreadable_first = {{"X9", false}, {"B2"}};
    const std::vector<FakeDevice> no_description = {{"A1", true, ""}, {"B2"}, {"C3"}};
    // Serials unread because the node does not open: for want of
    // permission, or because the device went away meanwhile.
    const std::vector<FakeDevice> no_access = {{"X9", false, "", 1, 2, EACCES},
                                               {"B2", true, "", 1, 3}};
    const std::vector<FakeDevice> gone = {{"X9", false, "", 1, 2, ENODEV}};
    // Serial numbers that udev shows otherwise, or that the device link
    // holds only in part: udev drops blanks, tabs and line ends at the end,
    // and a serial number of more than 63 characters is listed cut short.
    const std::string long_serial(70, 'S');
    const std::string long_link = "usb:" + long_serial;
    const std::vector<FakeDevice> blanks = {{"B2"}, {"IVA00001  "}};
    const std::vector<FakeDevice> tab = {{"IVA00001\t"}};
    const std::vector<FakeDevice> exact_second = {{"IVA00001 "}, {"IVA00001"}};
    const std::vector<FakeDevice> inner = {{" IVA00001"}, {"IVA 00001"}};
    const std::vector<FakeDevice> long_one = {{"B2"}, {long_serial}};
    // Several devices and none named: which one is taken, and how to name
    // another.
    const std::string took_a1 = line(USB_TAKEN, 2, "A1", 3, 14, "FT232R USB UART", "A1, B2");
    const std::vector<ListCase> cases = {
        {nullptr, one, false, 0, "A1", "open A1", ""},
        {nullptr, two, false, 0, "A1", "open A1", took_a1},
        {"usb", two, false, 0, "A1", "open A1", took_a1},
        {"usb:B2", two, false, 0, "B2", "open B2", ""},
        {nullptr, no_description, false, 0, "A1", "open A1",
         line(USB_TAKEN, 3, "A1", 1, 2, USB_UNREADABLE, "A1, B2, C3")},
        // A serial that no device has: those that there are.
        {"usb:C3", two, false, 0, std::nullopt, "", line(USB_NO_SUCH_SERIAL, "C3", "A1, B2")},
        {"usb:A", unreadable_first, false, 0, std::nullopt, "",
         line(USB_NO_SUCH_SERIAL, "A", "(unreadable), B2")},
        // One whose serial cannot be read for want of access may be the one
        // named: the access is what is said, not a wrong serial.
        {"usb:A", no_access, false, 0, std::nullopt, "",
         line(USB_NO_ACCESS, "/dev/bus/usb/001/002", USB_FOR_SERIAL, "Permission denied")},
        {"usb:A", gone, false, 0, std::nullopt, "",
         line(USB_NODE_FAILED, "/dev/bus/usb/001/002", USB_FOR_SERIAL, "No such device")},
        {"usb:IVA00001", blanks, false, 0, "IVA00001  ", "open IVA00001  ", ""},
        {"usb:IVA00001", tab, false, 0, "IVA00001\t", "open IVA00001\t", ""},
        {"usb:IVA00001", exact_second, false, 0, "IVA00001", "open IVA00001", ""},
        {"usb:IVA00001", inner, false, 0, std::nullopt, "",
         line(USB_NO_SUCH_SERIAL, "IVA00001", " IVA00001, IVA 00001")},
        {"usb:IVA00001 ",
         {{"IVA00001"}},
         false,
         0,
         std::nullopt,
         "",
         line(USB_NO_SUCH_SERIAL, "IVA00001 ", "IVA00001")},
        {long_link.c_str(), long_one, false, 0, long_serial.substr(0, 63), "open " + long_serial,
         ""},
        {"usb:C3", {}, false, 0, std::nullopt, "", ""},
        {nullptr, {}, false, 0, std::nullopt, "", ""},
        // USB not usable at all, or the device search fails: a reason.
        {nullptr, two, true, 0, std::nullopt, "", usb_reason("libusb could not be started")},
        {nullptr, two, false, -3, std::nullopt, "", usb_reason("libusb_get_device_list() failed")},
        // A serial that cannot be read lists as empty; the empty serial then
        // opens the listed device itself.
        {nullptr, unreadable_first, false, 0, "", "open X9",
         line(USB_TAKEN, 2, USB_UNREADABLE, 1, 2, USB_UNREADABLE, "(unreadable), B2")},
        {"usb:B2", unreadable_first, false, 0, "B2", "open B2", ""},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.link ? c.link : "(unset)");
        reset_fake_ftdi();
        if (c.link)
            setenv("IVADI_LINK", c.link, 1);
        else
            unsetenv("IVADI_LINK");
        fake_ftdi().devices = c.devices;
        fake_ftdi().usb_unusable = c.usb_unusable;
        fake_ftdi().find_all_error = c.find_all_error;

        char serial[64];
        std::memset(serial, 'x', sizeof serial);
        testing::internal::CaptureStderr();
        FT_STATUS listed = FT_ListDevices(nullptr, serial, LIST_FLAGS);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.why);
        if (!c.listed) {
            EXPECT_NE(listed, FT_OK);
            EXPECT_EQ(fake_ftdi().live_contexts, 0);
            EXPECT_EQ(fake_ftdi().live_lists, 0);
            continue;
        }
        ASSERT_EQ(listed, FT_OK);
        EXPECT_EQ(std::string(serial), *c.listed);
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
        EXPECT_EQ(fake_ftdi().calls.back(), c.opened);
        FT_Close(handle);
    }
}

// libftdi's reason, unless the device's node does not open: then the node,
// the system's reason and, for want of permission, the fix.
TEST_F(UsbTransport, FailedOpenExplainsOnStderr) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "USB adapter: inappropriate permissions on device! "
            "(see \"Using a real adapter\" in the README)\n"},
        {EACCES, line(USB_NO_ACCESS, "/dev/bus/usb/001/002", "", "Permission denied")},
        {EBUSY, line(USB_NODE_FAILED, "/dev/bus/usb/001/002", "", "Device or resource busy")},
    };
    for (const auto& [node_error, why] : cases) {
        SCOPED_TRACE(node_error);
        reset_fake_ftdi();
        fake_ftdi().devices = {{"A1", node_error == 0}};
        fake_ftdi().devices[0].node_error = node_error;
        fake_ftdi().failing = "open";
        std::unique_ptr<Transport> usb = make_usb_transport("");
        std::string serial;
        ASSERT_TRUE(usb->list(serial));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(usb->open(serial));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), why);
    }
}

TEST_F(UsbTransport, EveryFailingStepGivesNonZeroStatus) {
    const std::vector<std::pair<const char*, std::function<FT_STATUS(FT_HANDLE)>>> steps = {
        {"reset", [](FT_HANDLE h) { return FT_ResetDevice(h); }},
        {"tciflush", [](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX); }},
        {"tcoflush", [](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_TX); }},
        {"chunksize", [](FT_HANDLE h) { return FT_SetUSBParameters(h, 65536, 0); }},
        {"write_chunksize", [](FT_HANDLE h) { return FT_SetUSBParameters(h, 65536, 0); }},
    };
    for (const auto& [name, call] : steps) {
        SCOPED_TRACE(name);
        reset_fake_ftdi();
        fake_ftdi().devices = {{"A1"}};
        fake_ftdi().failing = name;
        FT_HANDLE handle = open_listed();
        EXPECT_NE(call(handle), FT_OK);
        FT_Close(handle);
    }
}

struct ReadCase {
    DWORD count;
    std::vector<int> results; // what each ftdi_read_data gives
    bool ok;
    std::vector<std::string> calls;
};

TEST_F(UsbTransport, ReadsWaitForTheWholeCount) {
    const std::vector<ReadCase> cases = {
        {10, {0, 0, 3, 0, 7}, true, {"read 10", "read 10", "read 10", "read 7", "read 7"}},
        {4, {4}, true, {"read 4"}},
        {0, {}, true, {}},
        {5, {0, 2, -1}, false, {"read 5", "read 5", "read 3"}},
        {5, {-7}, false, {"read 5"}}, // a libusb time-out is a failure too
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.count);
        reset_fake_ftdi();
        fake_ftdi().devices = {{"A1"}};
        FT_HANDLE handle = open_listed();
        fake_ftdi().read_results = c.results;
        fake_ftdi().incoming = "0123456789";
        char buffer[16] = {};
        DWORD received = 99;
        FT_STATUS status = FT_Read(handle, buffer, c.count, &received);
        EXPECT_EQ(status == FT_OK, c.ok);
        EXPECT_EQ(fake_ftdi().calls, c.calls);
        if (c.ok) {
            EXPECT_EQ(received, c.count);
            EXPECT_EQ(std::string(buffer, c.count), std::string("0123456789", c.count));
        }
        FT_Close(handle);
    }
}

// One read of the server's, as libftdi answers it: what each ftdi_read_data
// call gives (0: an empty read, which lasts the case's empty_read on the
// clock), and the bytes that come.
struct TunedRead {
    std::string bytes;
    std::vector<int> results;
};

std::vector<int> quiet_then(int empty_reads, std::vector<int> then) {
    std::vector<int> results(static_cast<size_t>(empty_reads), 0);
    results.insert(results.end(), then.begin(), then.end());
    return results;
}

// The calls expected: a call, or "N x call" for N of them in a row.
std::vector<std::string> expand(const std::vector<std::string>& calls) {
    std::vector<std::string> all;
    for (const std::string& call : calls) {
        size_t times = call.find(" x ");
        if (times == std::string::npos)
            all.push_back(call);
        else
            all.insert(all.end(), std::stoul(call.substr(0, times)), call.substr(times + 3));
    }
    return all;
}

struct TuningWiringCase {
    const char* name;
    const char* failing;                  // the libftdi call that fails, "" for none
    bool first_read_done;                 // the tuning has started: its first two calls are made
    std::chrono::microseconds empty_read; // how long each empty read takes by the clock
    std::vector<TunedRead> reads;
    std::vector<std::string> calls; // every libftdi call, in order
    const char* refused;            // the call that the line on stderr names; null: no line
};

// What the usb transport adds to the chip's tuning, whose own table is
// tests/adapter_library/chip_tuning_test.cpp: the libftdi call that each
// setting becomes (the event character enabled), where among the reads it is
// made (a command byte's choice after its read, a payload's 0 before it
// waits), the clock it reads (after each ftdi_read_data: the time that the
// empty reads take makes the quiet second, not how many they are; the byte
// that ends it lowers the timer before the next read and starts a new
// second), and the line that names the refused call, after which every read
// goes on and brings its bytes.
TEST_F(UsbTransport, TuningBecomesLibftdiCallsOnTheClockOfTheReads) {
    using namespace std::string_literals;
    using std::chrono::microseconds;
    const std::vector<TuningWiringCase> cases = {
        {"event character: a repeated command byte's after the read, a payload's before",
         "",
         true,
         microseconds(2000),
         {{"\x15", {1}}, {"\x15", {1}}, {"x\0"s, {2}}},
         {"read 1", "read 1", "event 21", "event 0", "read 2"},
         nullptr},
        {"latency timer: a quiet second of 2 ms reads",
         "",
         true,
         microseconds(2000),
         {{"ab", quiet_then(500, {1, 0, 1})}},
         {"500 x read 2", "latency 16", "read 2", "latency 2", "read 1", "read 1"},
         nullptr},
        {"latency timer: a quiet second of 2.7 ms reads",
         "",
         true,
         microseconds(2700),
         {{"ab", quiet_then(371, {1, 0, 1})}},
         {"371 x read 2", "latency 16", "read 2", "latency 2", "read 1", "read 1"},
         nullptr},
        {"the event character refused at its second request",
         "event",
         true,
         microseconds(2000),
         {{"\x15", {1}}, {"\x15", {1}}, {"\x15", {1}}, {"\x16", {1}}, {"/d\0"s, {3}}},
         {"read 1", "read 1", "event 21", "read 1", "read 1", "read 3"},
         "ftdi_set_event_char"},
        {"the latency timer refused at its first request",
         "latency",
         false,
         microseconds(2000),
         {{"\x15", {1}}, {"\x15", quiet_then(500, {1})}},
         {"latency 2", "event 0", "read 1", "500 x read 1", "read 1", "event 21"},
         "ftdi_set_latency_timer"},
    };
    for (const TuningWiringCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_fake_ftdi();
        fake_ftdi().devices = {{"A1"}};
        FT_HANDLE handle = open_listed(c.first_read_done);
        fake_ftdi().failing = c.failing;
        fake_ftdi().empty_read_time = c.empty_read;
        std::string expected_bytes, bytes;
        for (const TunedRead& read : c.reads) {
            fake_ftdi().read_results.insert(fake_ftdi().read_results.end(), read.results.begin(),
                                            read.results.end());
            fake_ftdi().incoming += read.bytes;
            expected_bytes += read.bytes;
        }
        testing::internal::CaptureStderr();
        for (const TunedRead& read : c.reads) {
            std::vector<char> buffer(read.bytes.size());
            DWORD received = 0;
            auto count = static_cast<DWORD>(buffer.size());
            EXPECT_EQ(FT_Read(handle, buffer.data(), count, &received), FT_OK);
            bytes.append(buffer.data(), buffer.size());
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.refused ? line(USB_SETTING_REFUSED, c.refused, "fake failure") : "");
        EXPECT_EQ(bytes, expected_bytes);
        EXPECT_EQ(fake_ftdi().calls, expand(c.calls));
        FT_Close(handle);
    }
}

// A chip unplugged fails its settings too: that is not said as a refusal
// (with "the link works without it"); the read that follows fails.
TEST_F(UsbTransport, GoneChipIsNotSaidToRefuse) {
    for (const char* failing : {"event", "latency"}) {
        SCOPED_TRACE(failing);
        reset_fake_ftdi();
        fake_ftdi().devices = {{"A1"}};
        FT_HANDLE handle = open_listed(std::string(failing) == "event");
        fake_ftdi().failing = failing;
        fake_ftdi().gone = true;
        fake_ftdi().read_results = {1, 1};
        fake_ftdi().incoming = "\x15\x15";
        char bytes[2] = {};
        DWORD received = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(FT_Read(handle, bytes, 1, &received), FT_OK);
        EXPECT_EQ(FT_Read(handle, bytes + 1, 1, &received), FT_OK); // the repeat's event 21
        EXPECT_NE(FT_Read(handle, bytes, 1, &received), FT_OK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        FT_Close(handle);
    }
}

struct WriteCase {
    std::string data;
    std::vector<int> results; // what each ftdi_write_data accepts
    bool ok;
    std::vector<std::string> calls;
};

TEST_F(UsbTransport, WritesSendEveryByteOrFail) {
    const std::vector<WriteCase> cases = {
        {"0123456789", {4, 6}, true, {"write 10", "write 6"}},
        {"abc", {}, true, {"write 3"}},
        {"abcdef", {3, -1}, false, {"write 6", "write 3"}},
        {"abc", {0}, false, {"write 3"}}, // nothing moved: no endless retry
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.data);
        reset_fake_ftdi();
        fake_ftdi().devices = {{"A1"}};
        FT_HANDLE handle = open_listed();
        fake_ftdi().write_results = c.results;
        std::string data = c.data;
        DWORD sent = 99;
        FT_STATUS status = FT_Write(handle, data.data(), static_cast<DWORD>(data.size()), &sent);
        EXPECT_EQ(status == FT_OK, c.ok);
        EXPECT_EQ(fake_ftdi().calls, c.calls);
        if (c.ok) {
            EXPECT_EQ(fake_ftdi().written, c.data);
        }
        FT_Close(handle);
    }
}

} // namespace
