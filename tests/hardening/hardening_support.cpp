// SPDX-License-Identifier: MIT
#include "hardening_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace hardening {

// Builds test files whose content is known without keeping it all in memory, computes the bytes a
// range request must return, and drives the client's side of a file session. The same extents
// describe the file on disk and the reply in memory, so a server's answer can be compared with
// expected_reply. A session runs serve, lock, then read_range calls, then unlock. Peak memory and
// descriptor counts come from /proc, so they need a process that has not been reaped.
testing::AssertionResult make_sparse_file(const std::string& path, uint64_t size,
                                          const std::vector<Extent>& extents) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return testing::AssertionFailure() << path << ": " << std::strerror(errno);
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    // Once a step fails, ok stops further writes, so errno still belongs to that failure. A short
    // write counts as failure too.
    for (const Extent& e : extents)
        ok = ok && pwrite(fd, e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.start)) ==
                       static_cast<ssize_t>(e.bytes.size());
    // Saved first because close may overwrite errno.
    int error = errno;
    close(fd);
    if (!ok)
        return testing::AssertionFailure()
               << "a sparse file of " << size << " bytes: " << std::strerror(error);
    return testing::AssertionSuccess();
}

namespace {

// Copies the part of an extent that lies in [offset, offset + reply.size()).
void place(Bytes& reply, uint64_t offset, uint64_t start, const Bytes& bytes) {
    // For offset 100, a 16-byte reply and 10 bytes starting at 110, the overlap is [110, 116): 6
    // bytes go to reply index 10. Without overlap from >= to, and the check keeps the unsigned
    // length from wrapping.
    uint64_t from = std::max(offset, start);
    uint64_t to = std::min(offset + reply.size(), start + bytes.size());
    if (from < to)
        std::memcpy(reply.data() + (from - offset), bytes.data() + (from - start), to - from);
}

} // namespace

Bytes expected_reply(const std::vector<Extent>& extents, uint64_t offset, uint32_t size) {
    Bytes reply(size, 0);
    for (const Extent& e : extents)
        place(reply, offset, e.start, e.bytes);
    return reply;
}

Bytes expected_reply(const Bytes& content, uint64_t offset, uint32_t size) {
    Bytes reply(size, 0);
    place(reply, offset, 0, content);
    return reply;
}

long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // stol skips the padding before the number and stops at the unit after it.
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    return -1;
}

int open_descriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    // Skips "." and "..", which are not descriptors.
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

void serve(e2e::ServerHarness& server, const std::string& name) {
    server.send(e2e::serve_file_command(name));
    EXPECT_EQ(server.receive(1), e2e::bytes({ANS_READY})) << "serve " << name;
}

void lock(e2e::ServerHarness& server) {
    server.send({CMD_LOCK_FILE});
    EXPECT_EQ(server.receive(1), e2e::bytes({ANS_READY})) << "lock";
}

// A request of size 0 ends the lock; nothing is read back here.
void unlock(e2e::ServerHarness& server) {
    server.send(e2e::request(0, 0));
}

Bytes read_range(e2e::ServerHarness& server, uint32_t offset, uint32_t size) {
    server.send(e2e::request(offset, size));
    return server.receive(size);
}

testing::AssertionResult receive_prefix_then_zeros(e2e::ServerHarness& server, uint64_t size,
                                                   const Bytes& prefix) {
    const size_t piece = 8u << 20;
    Bytes data(piece);
    const Bytes zeros(piece, 0);
    for (uint64_t done = 0; done < size;) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(piece, size - done));
        client_side::Status got = server.link().read_exact(data.data(), count);
        if (!got) return testing::AssertionFailure() << "after " << done << " bytes: " << got.error;
        // With a 5000-byte prefix, the first piece has head 5000 and later ones 0. Testing done
        // first keeps the unsigned subtraction from wrapping.
        size_t head = done < prefix.size() ? std::min(count, prefix.size() - done) : 0;
        if ((head != 0 && std::memcmp(data.data(), prefix.data() + done, head) != 0) ||
            std::memcmp(data.data() + head, zeros.data(), count - head) != 0)
            return testing::AssertionFailure()
                   << "a wrong byte in [" << done << ", " << done + count << ")";
        done += count;
    }
    return testing::AssertionSuccess();
}

} // namespace hardening
