// SPDX-License-Identifier: MIT
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace e2e {

TempTree::TempTree() {
    char dir[] = "/tmp/ivadi-e2e-XXXXXX";
    if (mkdtemp(dir) != nullptr) root_ = dir;
    // A constructor cannot use ASSERT_, so the failure is recorded and the test runs on with an
    // empty root_, which the destructor checks before it removes anything.
    EXPECT_FALSE(root_.empty()) << "cannot create a temporary directory";
}

TempTree::~TempTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

std::string TempTree::path(const std::string& relative) const {
    return root_ + "/" + relative;
}

// Replaces an existing file but makes no directories: a parent below the root needs make_dir()
// first.
void TempTree::write_file(const std::string& relative, const std::string& content) {
    std::ofstream out(path(relative), std::ios::binary);
    out << content;
    EXPECT_TRUE(out.good()) << "cannot write " << path(relative);
}

void TempTree::write_file(const std::string& relative, const Bytes& content) {
    write_file(relative, std::string(content.begin(), content.end()));
}

void TempTree::make_dir(const std::string& relative) {
    EXPECT_EQ(mkdir(path(relative).c_str(), 0755), 0) << "cannot create " << path(relative);
}

int32_t TempTree::stat_size(const std::string& relative) const {
    struct stat st;
    if (stat(path(relative).c_str(), &st) != 0) return 0;
    return static_cast<int32_t>(st.st_size);
}

// A xorshift generator: the same seed gives the same bytes, and a shorter pattern is the beginning
// of a longer one.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes data(size);
    // A state of 0 would stay 0 for ever; the + 1 makes seed 0 start from 1.
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

} // namespace e2e
