// SPDX-License-Identifier: MIT
#include "windows_paths.h"

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <vector>

std::wstring wide_from_ansi(const char* text) {
    int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (size <= 1) return L"";
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], size);
    wide.resize(static_cast<size_t>(size) - 1);
    return wide;
}

namespace {

bool starts_with(const std::wstring& text, const wchar_t* start) {
    return text.compare(0, std::wcslen(start), start) == 0;
}

bool is_drive_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The system's own full form of a short base ("." for the current
// directory, "\" for its root, "C:" for a drive's current directory).
std::wstring full_base(const wchar_t* base) {
    DWORD size = GetFullPathNameW(base, 0, nullptr, nullptr);
    if (size == 0) return L"";
    std::wstring full(size, L'\0');
    DWORD written = GetFullPathNameW(base, size, &full[0], nullptr);
    if (written == 0 || written >= size) return L"";
    full.resize(written);
    return full;
}

// An absolute path ("C:\..." or "\\host\share\...") split into its root
// ("\\?\C:" or "\\?\UNC\host\share") and what follows it; false for any
// other.
bool split_root(const std::wstring& path, std::wstring& root, std::wstring& rest) {
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && path[2] == L'\\') {
        root = L"\\\\?\\" + path.substr(0, 2);
        rest = path.substr(3);
        return true;
    }
    if (!starts_with(path, L"\\\\")) return false;
    size_t host_end = path.find(L'\\', 2);
    if (host_end == std::wstring::npos || host_end == 2) return false;
    size_t share_end = path.find(L'\\', host_end + 1);
    if (share_end == host_end + 1) return false;
    if (share_end == std::wstring::npos) share_end = path.size();
    root = L"\\\\?\\UNC\\" + path.substr(2, share_end - 2);
    rest = share_end < path.size() ? path.substr(share_end + 1) : L"";
    return true;
}

// The path made absolute: a relative path is taken from the current
// directory, "\..." from its root, "C:..." from the drive's own.
std::wstring absolute(const std::wstring& path) {
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':') {
        if (path.size() >= 3 && path[2] == L'\\') return path;
        return full_base(path.substr(0, 2).c_str()) + L"\\" + path.substr(2);
    }
    if (starts_with(path, L"\\\\")) return path;
    if (starts_with(path, L"\\")) return full_base(L"\\") + path;
    return full_base(L".") + L"\\" + path;
}

} // namespace

std::wstring system_path(const char* path) {
    const std::wstring wide = wide_from_ansi(path);
    std::wstring unified = wide;
    for (wchar_t& c : unified)
        if (c == L'/') c = L'\\';
    // A device form is the system's to read, as the client wrote it.
    if (wide.empty() || starts_with(unified, L"\\\\?\\") || starts_with(unified, L"\\\\.\\"))
        return wide;
    std::wstring root, rest;
    // A path with no root that the system can name ("\\host" alone) is left
    // for the system to refuse.
    if (!split_root(absolute(unified), root, rest)) return wide;
    std::vector<std::wstring> names;
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find(L'\\', at);
        if (end == std::wstring::npos) end = rest.size();
        std::wstring name = rest.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == L".") continue;
        if (name == L"..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    if (names.empty()) return root + L"\\";
    for (const std::wstring& name : names)
        root += L"\\" + name;
    return root;
}

bool system_path_status(const char* path, int64_t& size, bool& is_dir) {
    std::wstring full = system_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (full.empty() || !GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &data))
        return false;
    size =
        static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

#endif
