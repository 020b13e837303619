// SPDX-License-Identifier: MIT
// The raw responder: the least work that answers the bench's requests over
// the same kind of link as ivadi-serve, with no log and no protocol state.
// It is the yardstick that the server is measured against. It connects to
// the socket that IVADI_LINK=unix:PATH names, as the server does.
//
//   ivadi-raw-responder read FILE
//       Each 8-byte request (offset, size: 32-bit little-endian) is answered
//       with one pread of FILE and one write of size bytes (0s past its end).
//   ivadi-raw-responder list
//       A byte 0x16 takes the 4096-byte path, is answered with 0x25, and the
//       directory is read into memory as the server reads it (readdir, and
//       stat of each entry), with no log. Each byte 0x17 is answered with
//       0x25 and the next 1048-byte record from memory in one write, then
//       with all-zero records.
// It exits when the bench closes the link.
#include "bench_link.h"
#include "protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t RECORD_SIZE = sizeof(file_entry);
constexpr size_t RECORD_PATH_SIZE = ENTRY_PATH_SIZE;
constexpr size_t MAX_RECORDS = MAX_CACHED_FILES;

// The send queue that the server's unix link asks for: the yardstick gets
// the same socket, so that the ratio measures the server, not the queue.
constexpr int SEND_QUEUE_BYTES = 1 << 20;

int connect_link() {
    const char* setting = std::getenv("IVADI_LINK");
    if (setting == nullptr || std::strncmp(setting, "unix:", 5) != 0) {
        std::fprintf(stderr, "ivadi-raw-responder: IVADI_LINK must be unix:PATH\n");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = setting + 5;
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "ivadi-raw-responder: cannot connect to %s\n", path.c_str());
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_QUEUE_BYTES, sizeof SEND_QUEUE_BYTES);
    return fd;
}

int serve_reads(int link, const char* file_name) {
    int file = open(file_name, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        std::fprintf(stderr, "ivadi-raw-responder: cannot open %s\n", file_name);
        return 1;
    }
    // Page-aligned: the kernel's copy into a misaligned buffer can cost twice
    // as much, and the yardstick should not be slowed by where malloc puts it.
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    uint8_t request[8];
    while (recv_all(link, request, sizeof request)) {
        uint32_t offset = get_le32(request);
        uint32_t size = get_le32(request + 4);
        if (size == 0) continue;
        if (capacity < size) {
            std::free(buffer);
            capacity = (static_cast<size_t>(size) + 4095) & ~size_t{4095};
            buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, capacity));
            if (buffer == nullptr) return 1;
        }
        ssize_t got = pread(file, buffer, size, offset);
        if (got < 0) got = 0;
        if (static_cast<uint32_t>(got) < size) std::memset(buffer + got, 0, size - got);
        if (!send_all(link, buffer, size)) break;
    }
    return 0;
}

// A read-entry reply as ivadi-serve sends it: 0x25, then the record.
struct reply {
    uint8_t bytes[1 + RECORD_SIZE];
};

// The same records as the server's listing, from the same directory reading
// (readdir, and stat of each "%s/%s" path), without a log line.
size_t read_directory(const char* path, std::vector<reply>& table) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        reply& r = table[count];
        std::memset(r.bytes, 0, sizeof r.bytes);
        r.bytes[0] = ANS_READY;
        char* full = reinterpret_cast<char*>(r.bytes + 1);
        int length = std::snprintf(full, RECORD_PATH_SIZE, "%s/%s", path, entry->d_name);
        if (length < 0 || static_cast<size_t>(length) >= RECORD_PATH_SIZE) continue;
        struct stat st {};
        bool known = stat(full, &st) == 0;
        uint64_t size = known ? static_cast<uint64_t>(st.st_size) : 0;
        put_le32(r.bytes + 1 + RECORD_PATH_SIZE, size > INT32_MAX ? INT32_MAX : size);
        put_le32(r.bytes + 1 + RECORD_PATH_SIZE + 4, known && S_ISDIR(st.st_mode) ? 1 : 0);
        if (++count == table.size()) break;
    }
    closedir(dir);
    return count;
}

int serve_listing(int link) {
    std::vector<reply> table(MAX_RECORDS);
    size_t count = 0;
    size_t next = 0;
    reply zero{};
    zero.bytes[0] = ANS_READY;
    static char path[PATH_FIELD_SIZE + 1]; // one more 0 byte: always ended
    uint8_t command = 0;
    while (recv_all(link, &command, 1)) {
        if (command == CMD_OPEN_PATH) {
            if (!send_all(link, zero.bytes, 1)) break;
            if (!recv_all(link, path, PATH_FIELD_SIZE)) break;
            count = read_directory(path, table);
            next = 0;
        } else if (command == CMD_READ_ENTRY) {
            const reply& r = next < count ? table[next++] : zero;
            if (!send_all(link, r.bytes, sizeof r.bytes)) break;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "read" && argc == 3) {
        int link = connect_link();
        return link < 0 ? 1 : serve_reads(link, argv[2]);
    }
    if (mode == "list" && argc == 2) {
        int link = connect_link();
        return link < 0 ? 1 : serve_listing(link);
    }
    std::fprintf(stderr, "usage: ivadi-raw-responder read FILE | list\n");
    return 2;
}
