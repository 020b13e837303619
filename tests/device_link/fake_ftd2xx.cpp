// SPDX-License-Identifier: MIT
#include "fake_ftd2xx.h"

#include "process_exit.h"

#include <cstring>

namespace {

// Stands in for the adapter library with one in-memory device and a process exit that throws. A
// test scripts failures and incoming bytes in the shared state, runs the code under test, then
// inspects the calls and written bytes left there. The fake must be reset between tests, since
// that state outlives them.
FakeLibrary library;
int handle_token = 0; // the fake's one device handle points here

FT_STATUS record(const char* name, DWORD count = 0) {
    // Logged before counting, so the current call is included: with fail_on_nth 2, the first call
    // passes, the second fails and the third passes again.
    library.calls.push_back({name, count});
    if (library.fail_call != name) return FT_OK;
    int seen = 0;
    for (const FakeCall& call : library.calls)
        seen += call.name == name;
    return seen == library.fail_on_nth ? library.fail_status : FT_OK;
}

} // namespace

FakeLibrary& fake_reset() {
    // Assigns in place, so references returned earlier stay valid and see the fresh state.
    library = FakeLibrary{};
    return library;
}

FakeLibrary& fake() {
    return library;
}

void end_process(int exit_status) {
    throw ProcessExit{exit_status};
}

extern "C" {

FT_STATUS FT_ListDevices(void*, void* buffer, DWORD) {
    FT_STATUS status = record("FT_ListDevices");
    if (status == FT_OK) std::strcpy(static_cast<char*>(buffer), "FAKE0001");
    return status;
}

FT_STATUS FT_OpenEx(void* serial, DWORD, FT_HANDLE* handle) {
    FT_STATUS status = record("FT_OpenEx");
    if (status == FT_OK && std::strcmp(static_cast<char*>(serial), "FAKE0001") == 0)
        *handle = &handle_token;
    return status;
}

FT_STATUS FT_ResetDevice(FT_HANDLE) {
    return record("FT_ResetDevice");
}
FT_STATUS FT_SetTimeouts(FT_HANDLE, DWORD, DWORD) {
    return record("FT_SetTimeouts");
}
FT_STATUS FT_Purge(FT_HANDLE, DWORD mask) {
    return record("FT_Purge", mask);
}
FT_STATUS FT_SetUSBParameters(FT_HANDLE, DWORD, DWORD) {
    return record("FT_SetUSBParameters");
}

FT_STATUS FT_Read(FT_HANDLE, void* buffer, DWORD count, DWORD* received) {
    FT_STATUS status = record("FT_Read", count);
    // A read longer than the bytes left fails at once and consumes none of them; waiting would
    // hang the test.
    if (status != FT_OK || library.to_read.size() < count)
        return status != FT_OK ? status : FT_IO_ERROR;
    std::memcpy(buffer, library.to_read.data(), count);
    library.to_read.erase(library.to_read.begin(), library.to_read.begin() + count);
    *received = count;
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE, void* buffer, DWORD count, DWORD* sent) {
    FT_STATUS status = record("FT_Write", count);
    if (status != FT_OK) return status;
    auto* bytes = static_cast<uint8_t*>(buffer);
    library.written.insert(library.written.end(), bytes, bytes + count);
    *sent = count;
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    // Bypasses record(), so a scripted failure cannot affect closing.
    library.calls.push_back({"FT_Close", 0});
    if (handle == &handle_token) ++library.closes;
    return FT_OK;
}

} // extern "C"
