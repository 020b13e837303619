// SPDX-License-Identifier: MIT
// Where ivadi-client writes what it gets: standard output (or another
// descriptor it was given), or a file that appears under its name only once
// the whole transfer has been checked. The bytes go to a temporary file in
// the target's folder, which commit() renames over the target; a failure, an
// interrupt (Ctrl-C, SIGTERM, SIGHUP) or leaving without commit() removes it,
// and an existing target is left as it was.
#pragma once

#include "client_side.h"

#include <cstdio>
#include <string>

namespace client_output {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile(); // discards what was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "-" is standard output (in binary mode). A target that names one of
    // this process's open descriptors (/dev/stdout, /dev/fd/N,
    // /proc/self/fd/N) is written as that descriptor stands, as "-" is: a
    // file opened for appending is appended to, a pipe gets the bytes. A
    // target that exists and is not a regular file, such as /dev/null (or
    // on Windows NUL, CON, a COM port, a pipe), is written directly; a FIFO
    // that no program opens for reading within timeout_ms fails. Otherwise a
    // temporary file is made next to the target; fails, with the system's
    // reason, when it cannot be.
    client_side::Status open(const std::string& target, int timeout_ms);
    std::FILE* stream() const { return stream_; }
    // Flushes, and renames the temporary file over the target; fails, with
    // the system's reason, when a write or the rename fails (the temporary
    // file is then removed).
    client_side::Status commit();
    // Removes the temporary file; the target stays as it was.
    void discard();

  private:
    client_side::Status open_descriptor(int descriptor, const std::string& target);
#ifdef _WIN32
    // Writes through handle (a HANDLE), a device or a pipe opened already.
    client_side::Status open_handle(void* handle, const std::string& target);
#else
    client_side::Status open_as_it_is(const std::string& target, int timeout_ms);
#endif

    std::FILE* stream_ = nullptr;
    std::string target_;
    std::string temporary_; // empty when writing directly
    client_side::FileIdentity temporary_file_;
};

} // namespace client_output
