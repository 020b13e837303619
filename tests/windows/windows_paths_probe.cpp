// SPDX-License-Identifier: MIT
// Prints, for each argument, the form in which the Windows server hands
// that path to the system (system_path), one line each in UTF-8, for
// windows_paths_test.py to compare.
#include "windows_paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::wstring path = system_path(argv[i]);
        int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(size > 0 ? size : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &text[0], size, nullptr, nullptr);
        std::printf("%s\n", text.c_str());
    }
    return 0;
}
