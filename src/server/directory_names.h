// SPDX-License-Identifier: MIT
// The entry names of one directory, as the rest of the server opens files by
// them. On Windows that is the ANSI code page, in which the client's paths
// come (windows_paths.h turns them into the system's wide form); a name that
// the code page cannot hold is given by its 8.3 short name, or marked as one
// that opens nothing where the volume has none.
#pragma once

struct directory_names;

// nullptr, with errno set (ENOENT, ENOTDIR, EACCES, ...), when path names
// no directory whose entries can be read.
directory_names* open_directory_names(const char* path);
// The next entry's name, "." and ".." left out; nullptr after the last. The
// name stays valid until the next call. usable is false for a name that no
// file can be opened by (Windows: outside the code page, no short name); the
// name then shows the code page's stand-in characters.
const char* next_directory_name(directory_names* names, bool& usable);
void close_directory_names(directory_names* names);
