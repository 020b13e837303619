// SPDX-License-Identifier: MIT
// Replays every input file of the given directories through the fuzz harness
// (seeds and regressions), so the normal and sanitizer test builds check them.
#include "fuzz_harness.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_in(const char* dir) {
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            inputs.push_back(fs::absolute(entry.path()));
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> found = inputs_in(argv[i]);
        inputs.insert(inputs.end(), found.begin(), found.end());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    fuzz_setup(); // changes the working directory: the paths are absolute
    for (const fs::path& input : inputs) {
        std::vector<uint8_t> bytes;
        {
            std::ifstream file(input, std::ios::binary); // closed before the run counts fds
            bytes.assign(std::istreambuf_iterator<char>(file), {});
        }
        std::fprintf(stderr, "replay %s (%zu bytes)\n", input.c_str(), bytes.size());
        fuzz_run(bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
