// SPDX-License-Identifier: MIT
// Where ivadi-client writes what it gets: standard output, or a file that
// appears under its name only once the whole transfer has been checked. The
// bytes go to a temporary file in the target's folder, which commit() renames
// over the target; a failure, an interrupt (Ctrl-C, SIGTERM, SIGHUP) or
// leaving without commit() removes it, and an existing target is left as it
// was.
#pragma once

#include "client_link.h"

#include <cstdio>
#include <string>

namespace client_output {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile(); // discards what was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "-" is standard output (in binary mode). A target that exists and is
    // not a regular file, such as /dev/null, is written directly. Otherwise
    // a temporary file is made next to the target; fails, with the system's
    // reason, when it cannot be.
    client_link::Status open(const std::string& target);
    std::FILE* stream() const { return stream_; }
    // Flushes, and renames the temporary file over the target; fails, with
    // the system's reason, when a write or the rename fails (the temporary
    // file is then removed).
    client_link::Status commit();
    // Removes the temporary file; the target stays as it was.
    void discard();

  private:
    std::FILE* stream_ = nullptr;
    std::string target_;
    std::string temporary_; // empty when writing directly
};

} // namespace client_output
