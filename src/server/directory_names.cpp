// SPDX-License-Identifier: MIT
#include "directory_names.h"

#include <cstring>

namespace {

bool is_dot_entry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

} // namespace

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "windows_paths.h"

#include <cerrno>
#include <string>

struct directory_names {
    HANDLE search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found{};
    bool have_found = false; // found holds an entry not yet given
    std::string name;        // the name last given
};

namespace {

// The name in the ANSI code page, with the code page's stand-in character
// for what it cannot hold.
std::string ansi_from_wide(const wchar_t* wide) {
    int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, &text[0], size, nullptr, nullptr);
    text.resize(static_cast<size_t>(size) - 1);
    return text;
}

// True when the ANSI form names the same file: it reads back as the very
// name, with no character replaced or fitted to a look-alike.
bool fits_code_page(const wchar_t* wide, const std::string& ansi) {
    return !ansi.empty() && wide_from_ansi(ansi.c_str()) == wide;
}

// The search pattern for every entry of path: the full path, a separator,
// "*".
std::wstring search_pattern(const char* path) {
    std::wstring pattern = system_path(path);
    if (pattern.empty()) return L"";
    if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    return pattern + L"*";
}

void set_errno_from(DWORD error) {
    errno = error == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
}

// The name that the entry found is listed by; false when it has none, and
// name is the long name with stand-in characters.
bool listed_name(const WIN32_FIND_DATAW& found, std::string& name) {
    name = ansi_from_wide(found.cFileName);
    if (fits_code_page(found.cFileName, name)) return true;
    std::string short_name = ansi_from_wide(found.cAlternateFileName);
    if (found.cAlternateFileName[0] != L'\0' &&
        fits_code_page(found.cAlternateFileName, short_name)) {
        name = short_name;
        return true;
    }
    return false;
}

} // namespace

directory_names* open_directory_names(const char* path) {
    std::wstring wide = system_path(path);
    DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        set_errno_from(GetLastError());
        return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return nullptr;
    }
    std::wstring pattern = search_pattern(path);
    auto* names = new directory_names;
    names->search =
        pattern.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(pattern.c_str(), &names->found);
    if (names->search == INVALID_HANDLE_VALUE) {
        DWORD error = pattern.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) { // that one is a root with no entries
            delete names;
            set_errno_from(error);
            return nullptr;
        }
    }
    names->have_found = names->search != INVALID_HANDLE_VALUE;
    return names;
}

const char* next_directory_name(directory_names* names, bool& usable) {
    while (names->have_found) {
        usable = listed_name(names->found, names->name);
        names->have_found = FindNextFileW(names->search, &names->found) != 0;
        if (!usable || !is_dot_entry(names->name.c_str())) return names->name.c_str();
    }
    return nullptr;
}

void close_directory_names(directory_names* names) {
    if (names->search != INVALID_HANDLE_VALUE) FindClose(names->search);
    delete names;
}

#else

#include <dirent.h>

struct directory_names {
    DIR* dir;
};

directory_names* open_directory_names(const char* path) {
    DIR* dir = opendir(path);
    return dir != nullptr ? new directory_names{dir} : nullptr;
}

const char* next_directory_name(directory_names* names, bool& usable) {
    usable = true; // every name opens the file it names
    while (const dirent* entry = readdir(names->dir))
        if (!is_dot_entry(entry->d_name)) return entry->d_name;
    return nullptr;
}

void close_directory_names(directory_names* names) {
    closedir(names->dir);
    delete names;
}

#endif
