// SPDX-License-Identifier: MIT
#include "file_reader.h"

#ifdef _WIN32

#include "windows_paths.h"

#include <sys/stat.h>

std::FILE* open_served_file(const char* name) {
    std::wstring path = system_path(name);
    std::FILE* file = path.empty() ? nullptr : _wfopen(path.c_str(), L"rb");
    // Only a disk file: a device name (CON, COM1, ...) would block a read.
    struct _stat64 st;
    if (file != nullptr &&
        (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

size_t read_served_file(std::FILE* file, uint64_t position, uint8_t* buffer, size_t count) {
    // A failed or short read of an earlier request leaves no flag behind.
    std::clearerr(file);
    if (_fseeki64(file, static_cast<__int64>(position), SEEK_SET) != 0) return 0;
    return std::fread(buffer, 1, count, file);
}

#else

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::FILE* open_served_file(const char* name) {
    // Non-blocking: neither the open nor a read of a FIFO or a terminal can
    // hang the server; regular files ignore the flag.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
    return file;
}

size_t read_served_file(std::FILE* file, uint64_t position, uint8_t* buffer, size_t count) {
    // One positioned read per block: no seek, and no stale stream position.
    int fd = fileno(file);
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, buffer + done, count - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

#endif
