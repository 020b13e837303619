// SPDX-License-Identifier: MIT
// A temporary directory tree per test, removed with all it holds.
#pragma once

#include "wire_bytes.h"

#include <cstdint>
#include <string>

namespace e2e {

class TempTree {
  public:
    TempTree();  // a fresh directory under /tmp
    ~TempTree(); // removes it with all it holds
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // root + "/" + relative.
    std::string path(const std::string& relative) const;
    void write_file(const std::string& relative, const std::string& content);
    void write_file(const std::string& relative, const Bytes& content);
    void make_dir(const std::string& relative);
    // The size that the file status query gives for the entry (0 if none).
    int32_t stat_size(const std::string& relative) const;

  private:
    std::string root_;
};

// Bytes of a file of that size with a recognisable, non-repeating pattern.
Bytes pattern(size_t size, uint32_t seed = 1);

} // namespace e2e
