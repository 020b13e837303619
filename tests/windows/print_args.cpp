// SPDX-License-Identifier: MIT
// print_args.exe OUT ARG...: appends each ARG, as this program reads its
// command line (as every program built so does, ivadi-client.exe too),
// to the file OUT, each followed by a 0 byte. Shows what a command line
// that cmd ran gave a program.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::FILE* out = std::fopen(argv[1], "ab");
    if (out == nullptr) return 1;
    for (int i = 2; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    return std::fclose(out) == 0 ? 0 : 1;
}
