// SPDX-License-Identifier: MIT
#include "fake_ftd2xx.h"

#include "process_exit.h"
#include "verer.h"

#include <cstring>

namespace {

// The one state that the fake calls share and that tests script and inspect through fake() and
// fake_reset().
FakeLibrary library;
int handle_token = 0; // the fake's one device handle points here

// Logs the call before it decides the status, so the count of calls by this name includes the
// current one. Just the nth fails: with fail_call "FT_Purge" and fail_on_nth 2, the first purge
// gets FT_OK, the second fail_status, a third FT_OK again. Clearing library.calls restarts the
// count.
FT_STATUS record(const char* name, DWORD count = 0) {
    library.calls.push_back({name, count});
    if (library.fail_call != name) return FT_OK;
    int seen = 0;
    for (const FakeCall& call : library.calls)
        seen += call.name == name;
    return seen == library.fail_on_nth ? library.fail_status : FT_OK;
}

void require(bool rule_holds, const char* rule) {
    if (!rule_holds && library.on_misuse != nullptr) library.on_misuse(rule);
}

void require_open(FT_HANDLE handle, const char* rule) {
    require(handle == &handle_token && library.open, rule);
}

// The two rules are checked apart, so one bad transfer can report both.
void require_transfer(FT_HANDLE handle, DWORD count, const char* closed, const char* size) {
    require_open(handle, closed);
    require(count != 0 && count <= CHUNK_MAX, size);
}

} // namespace

FakeLibrary& fake_reset() {
    // Assigning a new FakeLibrary would drop the two buffers, so they are moved out first,
    // cleared, which keeps their capacity, and moved back. The object itself stays the same, so
    // references from earlier calls remain valid.
    std::vector<uint8_t> to_read = std::move(library.to_read);
    std::vector<uint8_t> written = std::move(library.written);
    to_read.clear();
    written.clear();
    library = FakeLibrary{};
    library.to_read = std::move(to_read);
    library.written = std::move(written);
    return library;
}

FakeLibrary& fake() {
    return library;
}

// Throwing unwinds to the test instead of ending its process; exit handlers do not run, so a test
// calls them itself.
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
    // The handle goes live only for the serial that FT_ListDevices hands out.
    if (status == FT_OK && std::strcmp(static_cast<char*>(serial), "FAKE0001") == 0) {
        *handle = &handle_token;
        library.open = true;
    }
    return status;
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    require_open(handle, "reset of a closed handle");
    return record("FT_ResetDevice");
}
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD, DWORD) {
    require_open(handle, "time-outs of a closed handle");
    return record("FT_SetTimeouts");
}
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
    require_open(handle, "purge of a closed handle");
    // The mask takes the place of a transfer size, so tests can tell the purges apart.
    return record("FT_Purge", mask);
}
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD, DWORD) {
    require_open(handle, "USB parameters of a closed handle");
    return record("FT_SetUSBParameters");
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    require_transfer(handle, count, "read on a closed handle", "read chunk out of range");
    FT_STATUS status = record("FT_Read", count);
    *received = 0;
    if (status != FT_OK) return status;
    // A short read copies nothing and reports 0 received: with 10 bytes left and 16 asked for,
    // read_pos moves to the end and the call fails.
    if (library.to_read.size() - library.read_pos < count) {
        library.read_pos = library.to_read.size();
        return FT_IO_ERROR;
    }
    std::memcpy(buffer, library.to_read.data() + library.read_pos, count);
    library.read_pos += count;
    *received = count;
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* sent) {
    require_transfer(handle, count, "write on a closed handle", "write chunk out of range");
    FT_STATUS status = record("FT_Write", count);
    *sent = 0;
    if (status != FT_OK) return status;
    // Subtracting from the limit avoids the overflow that adding count to the written size could
    // cause at the default limit, the largest size_t. A write that lands exactly on the limit
    // succeeds; one past it stores nothing.
    if (count > library.write_limit - library.written.size()) {
        library.write_limit_hit = true;
        return FT_IO_ERROR;
    }
    // Copying touches every byte, so a reply from outside a buffer is caught.
    auto* bytes = static_cast<uint8_t*>(buffer);
    library.written.insert(library.written.end(), bytes, bytes + count);
    *sent = count;
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    require_open(handle, "close of a closed handle");
    // Logged directly, not through record, so a close cannot be scripted to fail.
    library.calls.push_back({"FT_Close", 0});
    if (handle == &handle_token) {
        ++library.closes;
        library.open = false;
    }
    return FT_OK;
}

} // extern "C"
