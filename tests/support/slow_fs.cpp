// SPDX-License-Identifier: MIT
// A file system that stalls, for tests that catch a program in the middle of
// file-system work: loaded with LD_PRELOAD, it makes every stat of a path,
// every mkdtemp of a template, and every pread of a descriptor open on a
// path, that holds the text of IVADI_SLOW_PATH wait for ever, or, when
// IVADI_SLOW_GO names a file, until that file exists (a mkdtemp waits once
// it has made its folder). Before it waits it creates the file that
// IVADI_SLOW_MARK names, so that the test knows the moment has come without
// guessing at times. Every other call goes on to the C library.
#undef _FILE_OFFSET_BITS // this file defines both the 32- and 64-bit calls
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool is_slow(const char* path) {
    const char* slow = std::getenv("IVADI_SLOW_PATH");
    return slow != nullptr && *slow != '\0' && path != nullptr &&
           std::strstr(path, slow) != nullptr;
}

bool is_slow_fd(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return is_slow(path);
}

void stall() {
    if (const char* mark = std::getenv("IVADI_SLOW_MARK")) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    const char* go = std::getenv("IVADI_SLOW_GO");
    if (go == nullptr || *go == '\0')
        for (;;)
            pause();
    while (access(go, F_OK) != 0)
        usleep(2000);
}

template <typename Call> Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int stat(const char* path, struct stat* st) noexcept {
    if (is_slow(path)) stall();
    static auto real = next<int (*)(const char*, struct stat*)>("stat");
    return real(path, st);
}

int stat64(const char* path, struct stat64* st) noexcept {
    if (is_slow(path)) stall();
    static auto real = next<int (*)(const char*, struct stat64*)>("stat64");
    return real(path, st);
}

char* mkdtemp(char* name) noexcept {
    bool slow = is_slow(name);
    static auto real = next<char* (*)(char*)>("mkdtemp");
    char* made = real(name);
    if (slow) stall();
    return made;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    if (is_slow_fd(fd)) stall();
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    if (is_slow_fd(fd)) stall();
    static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return real(fd, buffer, count, offset);
}

} // extern "C"
