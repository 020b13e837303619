// SPDX-License-Identifier: MIT
// Windows only: the form in which the server hands a client's path to the
// system. Paths stay as the client gave them everywhere else (the log, the
// entries it sends).
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>

// text in the ANSI code page, as wide characters; empty for empty text.
std::wstring wide_from_ansi(const char* text);

// The full path in the "\\?\" form (also "\\?\UNC\host\share\..."), with
// "/" taken as "\", and "." and ".." worked out against the current
// directory here; every other name is kept as it is. The system then
// neither cuts the path at 260 characters nor drops a name's trailing dots
// and blanks, so that "dir\..." reaches the file named "...", as on Linux.
// A path already in a device form ("\\?\...", "\\.\...") is given as it is;
// empty for an empty path.
std::wstring system_path(const char* path);

// The size and kind of what path names (through system_path); false when it
// names nothing that the system can reach.
bool system_path_status(const char* path, int64_t& size, bool& is_dir);

#endif
