// SPDX-License-Identifier: MIT
// A slow disk that the kernel sees as one: a FUSE file system that serves a
// folder of the bench's files read-only, each read request waiting a latency
// plus its size at a bandwidth, each lookup or attribute request (a stat),
// and each request for a page of a folder's names, waiting a stat latency.
// Requests are answered one at a time, as by a disk with a single queue.
// The page cache works as on any mount (no direct_io), and so does the
// kernel's read-ahead; a fresh mount starts cold.
//
//   ivadi-slow-disk FOLDER MOUNTPOINT READ_LATENCY_US BYTES_PER_S STAT_LATENCY_US
//
// It stays in the foreground and unmounts on SIGTERM.
#define FUSE_USE_VERSION 31
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder;
long read_latency_us = 0;
double bytes_per_s = 0;
long stat_latency_us = 0;

// The disk's time, on the monotonic clock, so that a signal cuts no wait short.
void wait_ns(long long ns) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    long long end = until.tv_sec * 1000000000LL + until.tv_nsec + ns;
    until.tv_sec = end / 1000000000LL;
    until.tv_nsec = end % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void stat_wait() {
    wait_ns(stat_latency_us * 1000LL);
}

std::string backing(const char* path) {
    return folder + path;
}

// Attributes and names do not change under the bench: cached for the life
// of the mount, as a share that caches them would, so each is asked once.
void* disk_init(fuse_conn_info*, fuse_config* config) {
    config->entry_timeout = 3600;
    config->attr_timeout = 3600;
    config->negative_timeout = 3600;
    config->kernel_cache = 0; // an open drops what the page cache holds of the file
    return nullptr;
}

int disk_getattr(const char* path, struct stat* st, fuse_file_info*) {
    stat_wait();
    return lstat(backing(path).c_str(), st) == 0 ? 0 : -errno;
}

int disk_open(const char* path, fuse_file_info* info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    int fd = open(backing(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    info->fh = static_cast<uint64_t>(fd);
    return 0;
}

int disk_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    wait_ns(read_latency_us * 1000LL + static_cast<long long>(size * 1e9 / bytes_per_s));
    ssize_t got = pread(static_cast<int>(info->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int disk_release(const char*, fuse_file_info* info) {
    close(static_cast<int>(info->fh));
    return 0;
}

int disk_readdir(const char* path, void* names, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                 fuse_readdir_flags) {
    stat_wait();
    DIR* dir = opendir(backing(path).c_str());
    if (dir == nullptr) return -errno;
    while (dirent* entry = readdir(dir))
        fill(names, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: ivadi-slow-disk FOLDER MOUNTPOINT READ_LATENCY_US "
                             "BYTES_PER_S STAT_LATENCY_US\n");
        return 2;
    }
    folder = argv[1];
    read_latency_us = std::atol(argv[3]);
    bytes_per_s = std::atof(argv[4]);
    stat_latency_us = std::atol(argv[5]);
    if (bytes_per_s <= 0) {
        std::fprintf(stderr, "ivadi-slow-disk: BYTES_PER_S must be above 0\n");
        return 2;
    }
    // The disk's waits end when they should, not up to 50 us later, the
    // timer slack a thread has by default.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    fuse_operations operations{};
    operations.init = disk_init;
    operations.getattr = disk_getattr;
    operations.open = disk_open;
    operations.read = disk_read;
    operations.release = disk_release;
    operations.readdir = disk_readdir;
    char program[] = "ivadi-slow-disk", foreground[] = "-f", single[] = "-s", option[] = "-o";
    char options[] = "ro,fsname=ivadi-slow-disk";
    char* fuse_argv[] = {program, foreground, single, option, options, argv[2], nullptr};
    return fuse_main(6, fuse_argv, &operations, nullptr);
}
