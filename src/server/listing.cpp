// SPDX-License-Identifier: MIT
#include "listing.h"

#include "directory_names.h"
#include "log.h"
#include "log_texts.h"
#include "process_exit.h"
#include "test_hooks.h"
#include "verer.h"
#include "windows_paths.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

std::array<file_entry, MAX_CACHED_FILES> cached_files; // records as they travel
int32_t cached_files_num = 0;                          // valid records, from the front
int32_t next_serve_num = 0;                            // record the next read-entry sends

constexpr size_t SCRATCH_SIZE = 4096; // a full path with its 0 byte

// A read-entry reply leaves as one transfer: the acknowledge, then the record.
struct entry_reply {
    uint8_t ack;
    file_entry entry;
};
static_assert(sizeof(entry_reply) == 1 + sizeof(file_entry), "entry_reply has no padding");

void send_entry_reply(const file_entry& entry) {
    const entry_reply reply{ANS_READY, entry};
    verer_write(&reply, sizeof reply);
}

// Length of curPath within its field; PATH_FIELD_SIZE when it holds no 0 byte.
int cur_path_length() {
    return static_cast<int>(strnlen(getCurPath(), PATH_FIELD_SIZE));
}

struct entry_status {
    int32_t size;
    bool is_dir;
};

entry_status query_status(const char* full_path) {
#ifdef _WIN32
    int64_t size = 0;
    bool is_dir = false;
    if (!system_path_status(full_path, size, is_dir)) return {0, false};
    return {clamp_entry_size(size), is_dir};
#else
    struct stat st;
    if (stat(full_path, &st) != 0) return {0, false};
    return {clamp_entry_size(st.st_size), S_ISDIR(st.st_mode)};
#endif
}

// Lists one named entry into the next free record; counts what does not fit.
// An entry that no name opens, or whose full path is too long, is skipped.
void cache_entry(const char* name, bool usable, int32_t& left_out) {
    if (cached_files_num == static_cast<int32_t>(MAX_CACHED_FILES)) {
        ++left_out;
        return;
    }
    if (!usable) {
        log_print(LOG_SKIPPED_NAME, name);
        return;
    }
    char full_path[SCRATCH_SIZE] = {};
    if (!join_path(full_path, sizeof full_path, getCurPath(), name) ||
        std::strlen(full_path) >= ENTRY_PATH_SIZE) {
        log_print(LOG_SKIPPED, name);
        return;
    }
    entry_status st = query_status(full_path);
    log_print(LOG_LISTED, name, st.size, st.is_dir ? LOG_KIND_DIR : LOG_KIND_FILE);
    encode_entry(cached_files[cached_files_num], full_path, st.size, st.is_dir);
    ++cached_files_num;
}

} // namespace

char* getCurPath() {
    static std::array<char, PATH_FIELD_SIZE> curPath{}; // created on first use
    return curPath.data();
}

bool join_path(char* out, size_t out_size, const char* dir, const char* name) {
    int written = std::snprintf(out, out_size, "%s/%s", dir, name);
    if (written < 0 || static_cast<size_t>(written) >= out_size) {
        std::memset(out, 0, out_size);
        return false;
    }
    return true;
}

int32_t clamp_entry_size(int64_t size) {
    if (size > INT32_MAX) return INT32_MAX;
    if (size < 0) return 0;
    return static_cast<int32_t>(size);
}

void encode_entry(file_entry& entry, const char* full_path, int32_t size, bool is_dir) {
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.path, full_path, std::strlen(full_path));
    put_le32(entry.size, static_cast<uint32_t>(size));
    put_le32(entry.is_dir, is_dir ? 1 : 0);
}

// A directory that exists but whose entries may not be read opens, and lists
// nothing; only a path that names no directory at all fails to open.
static bool is_unreadable_directory(const char* path, int open_error) {
    return open_error == EACCES && query_status(path).is_dir;
}

void cache_path() {
    int length = cur_path_length();
    // A path that fills its field has no end: no directory can be named by it.
    bool ended = length < static_cast<int>(PATH_FIELD_SIZE);
    directory_names* dir = ended ? open_directory_names(getCurPath()) : nullptr;
    int open_error = dir != nullptr ? 0 : ended ? errno : ENAMETOOLONG;
    cached_files_num = 0;
    next_serve_num = 0;
    if (dir == nullptr && ended && is_unreadable_directory(getCurPath(), open_error)) {
        log_print(LOG_CURRENT_DIR, getCurPath());
        return;
    }
    if (dir == nullptr) {
        say_why(ERR_NO_DIRECTORY, length, getCurPath());
        say_why(ERR_NO_DIRECTORY_REASON, errno_reason(open_error).c_str());
        end_process(1);
    }
    log_print(LOG_CURRENT_DIR, getCurPath());
    int32_t left_out = 0;
    bool usable = true;
    while (const char* name = next_directory_name(dir, usable))
        cache_entry(name, usable, left_out);
    close_directory_names(dir);
    if (left_out > 0) log_print(LOG_LISTING_FULL, static_cast<int>(left_out));
}

void handle_open_path(uint8_t command) {
    log_print(LOG_OPEN_PATH, command);
    verer_send_byte(&ANS_READY);
    verer_read(getCurPath(), PATH_FIELD_SIZE);
    log_print(LOG_GOT_PATH, cur_path_length(), getCurPath());
    cache_path();
}

// The acknowledge and the record go together in one write, after the log
// line, so the client wakes once per entry.
void handle_read_entry(uint8_t) {
    if (next_serve_num < cached_files_num) {
        const file_entry& entry = cached_files[next_serve_num];
        log_print(LOG_SENDING_ENTRY, reinterpret_cast<const char*>(entry.path));
        send_entry_reply(entry);
        ++next_serve_num;
    } else {
        static const file_entry zero_entry{};
        log_print(LOG_SENDING_NULL);
        send_entry_reply(zero_entry);
    }
}

int32_t listed_entry_count() {
    return cached_files_num;
}
const file_entry& listed_entry(int32_t index) {
    return cached_files[index];
}

void reset_listing_for_tests() {
    cached_files_num = 0;
    next_serve_num = 0;
    std::memset(getCurPath(), 0, PATH_FIELD_SIZE);
}
