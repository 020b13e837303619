// The entry names of one directory, as the rest of the server opens files by
// them. On Windows that is the ANSI code page (the C library's fopen and
// _stat64 take it); a name that the code page cannot hold is given by its
// 8.3 short name, or skipped with a log line where the volume has none.
#pragma once

struct directory_names;

// nullptr, with errno set (ENOENT, ENOTDIR, EACCES, ...), when path names
// no directory whose entries can be read.
directory_names* open_directory_names(const char* path);
// The next entry's name, "." and ".." left out; nullptr after the last. The
// name stays valid until the next call.
const char* next_directory_name(directory_names* names);
void close_directory_names(directory_names* names);
