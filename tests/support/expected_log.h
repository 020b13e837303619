// SPDX-License-Identifier: MIT
// The log texts that tests expect, filled in from the formats of
// log_texts.h and adapter_library_texts.h, so that every test checks the one
// definition the programs print from.
#pragma once

#include "adapter_library_texts.h"
#include "log_texts.h"
#include "protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace e2e {

// One of the formats filled in, as the server's printf fills it.
__attribute__((format(printf, 1, 2))) inline std::string logged(const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

// The lines that take only the command byte, and the fixed ones.
inline const std::string OPEN_PATH_LINE = logged(LOG_OPEN_PATH, CMD_OPEN_PATH);
inline const std::string SERVE_FILE_LINE = logged(LOG_SERVE_FILE, CMD_SERVE_FILE);
inline const std::string LOCK_FILE_LINE = logged(LOG_LOCK_FILE, CMD_LOCK_FILE);
inline const std::string UNLOCK_FILE_LINE = logged(LOG_UNLOCK_FILE, CMD_LOCK_FILE);
inline const std::string STRAY_UNLOCK_LINE = LOG_UNLOCK;
inline const std::string UNKNOWN_LINE = LOG_UNKNOWN;
inline const std::string NULL_ENTRY_LINE = LOG_SENDING_NULL;

// The probe line after count earlier probes.
inline std::string ready_line(unsigned count) {
    return logged(LOG_READY, CMD_READY, count);
}

inline std::string got_path_line(const std::string& path) {
    return logged(LOG_GOT_PATH, static_cast<int>(path.size()), path.c_str());
}

// The open-path exchange's lines for a path that lists: the request, the
// path and the current directory.
inline std::string listing_header(const std::string& path) {
    return OPEN_PATH_LINE + got_path_line(path) + logged(LOG_CURRENT_DIR, path.c_str());
}

// An entry's line in the listing: its bare name, size and kind.
inline std::string listed_line(const std::string& name, int32_t size, bool is_dir) {
    return logged(LOG_LISTED, name.c_str(), size, is_dir ? LOG_KIND_DIR : LOG_KIND_FILE);
}

inline std::string sending_entry_line(const std::string& path) {
    return logged(LOG_SENDING_ENTRY, path.c_str());
}

inline std::string opened_line(const std::string& name) {
    return logged(LOG_OPENED_FILE, name.c_str());
}

inline std::string closed_line(const std::string& name) {
    return logged(LOG_CLOSED_FILE, static_cast<int>(name.size()), name.c_str());
}

inline std::string read_line(uint32_t offset, uint32_t size) {
    return logged(LOG_READ_FILE, offset, static_cast<int32_t>(size));
}

// Standard error's lines for a directory that cannot be opened: the path,
// then the system's reason for the errno value that the open met.
inline std::string no_directory_lines(const std::string& path, int error) {
    return logged(ERR_NO_DIRECTORY, static_cast<int>(path.size()), path.c_str()) +
           logged(ERR_NO_DIRECTORY_REASON, std::strerror(error));
}

// The farewell line alone, as every exit after the adapter opened ends.
inline std::string farewell() {
    return VERER_FAREWELL;
}

// The end of the log when the client closed the link while the server waited
// for a command: the read error and the farewell line.
inline std::string closed_by_peer_tail() {
    return VERER_READ_ERROR + farewell();
}

} // namespace e2e
