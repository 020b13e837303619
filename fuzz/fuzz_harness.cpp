// SPDX-License-Identifier: MIT
#include "fuzz_harness.h"

#include "command_loop.h"
#include "fake_ftd2xx.h"
#include "listing.h"
#include "protocol.h"
#include "serving.h"
#include "test_hooks.h"
#include "verer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- The run: input the fake library reads, output it has been given ----

// Replies beyond this many bytes fail as if the peer had gone: bounds the
// time of one input while a 4 GiB request still streams several blocks.
constexpr size_t OUTPUT_BUDGET = 4 * STREAM_BLOCK_SIZE;

// The input of the run; the fake library's reads take it in order.
struct Run {
    // Borrowed from the caller of fuzz_run. The checks read commands, fields and requests from
    // here, while the fake library reads a copy of the same bytes, so input_pos() is a position in
    // both.
    const uint8_t* input = nullptr;
    size_t size = 0;
};
Run run;

// The fake library gets this as its on_misuse handler too, so a misused adapter ends the run the
// same way as a broken protocol rule.
[[noreturn]] void broken(const char* rule) {
    std::fprintf(stderr, "ivadi fuzz harness: %s\n", rule);
    std::abort();
}

void require(bool ok, const char* rule) {
    if (!ok) broken(rule);
}

// How much of the input the server has read.
size_t input_pos() {
    return fake().read_pos;
}

const std::vector<uint8_t>& output() {
    return fake().written;
}

// ---- The fixture tree ----

// A file's data: these extents, 0 bytes everywhere else.
struct Extent {
    uint64_t start;
    std::vector<uint8_t> bytes;
};

// take_reply walks the extents once from front to back, so it relies on their order and on the
// gaps between them holding 0 bytes.
struct Fixture {
    bool zeros_only;             // a directory or FIFO: served as 0 bytes
    std::vector<Extent> extents; // ascending, apart
};
// Keyed by device and inode, not by path, so every spelling of an entry ("a", "./a", "sub/../a")
// finds the same fixture. Filled during setup only, so the pointers that find_fixture gives out
// stay valid in all runs.
std::map<std::pair<dev_t, ino_t>, Fixture> fixtures;
ino_t many_ino = 0;       // the directory of more entries than the cache holds
std::string fixture_root; // removed at exit
int lowest_free_fd = -1;  // with no served file open: a leak takes this one

constexpr size_t MANY_ENTRIES = MAX_CACHED_FILES + 52;

// nullptr both for a path that does not exist and for one that exists but was not made by the
// fixture, such as "/dev/null" or the root directory "." itself.
const Fixture* find_fixture(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return nullptr;
    auto found = fixtures.find({st.st_dev, st.st_ino});
    return found != fixtures.end() ? &found->second : nullptr;
}

ino_t remember(const char* path, bool zeros_only, std::vector<Extent> extents) {
    struct stat st;
    require(stat(path, &st) == 0, "fixture entry missing");
    fixtures[{st.st_dev, st.st_ino}] = Fixture{zeros_only, std::move(extents)};
    return st.st_ino;
}

// A file of size bytes holding the extents; sparse in between.
void make_file(const std::string& path, uint64_t size, std::vector<Extent> extents) {
    // O_EXCL makes a name used twice fail here. ftruncate sets the size without writing data, so a
    // file past 4 GiB takes hardly any disk space.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    require(fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0, "cannot create a file");
    for (const Extent& e : extents)
        require(pwrite(fd, e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.start)) ==
                    static_cast<ssize_t>(e.bytes.size()),
                "cannot write a fixture file");
    close(fd);
    remember(path.c_str(), false, std::move(extents));
}

void make_file(const std::string& path, std::vector<uint8_t> content) {
    // Taken before the content is moved into the extent, since a moved-from vector no longer tells
    // its size.
    uint64_t size = content.size();
    make_file(path, size, {{0, std::move(content)}});
}

ino_t make_dir(const char* path) {
    require(mkdir(path, 0755) == 0, "cannot create a fixture directory");
    return remember(path, true, {});
}

// Bytes that differ from their neighbours at every scale, so that data from
// a wrong position never matches.
std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    // The first term repeats every 256 bytes and the shifted ones break that: with seed 3, byte 0
    // is 3, byte 1 is 134 and byte 256 is 10, not 3 again.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + (i >> 16) * 3 + seed);
    return bytes;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}
void remove_fixture() {
    // FTW_DEPTH visits what a directory holds before the directory itself, which remove() can
    // delete only once it is empty. FTW_PHYS follows no symbolic links, so nothing outside the
    // tree is reached.
    nftw(fixture_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_fixture() {
    char root[] = "/tmp/ivadi-fuzz-XXXXXX";
    require(mkdtemp(root) != nullptr && chdir(root) == 0, "cannot make the fixture root");
    fixture_root = root;
    std::atexit(remove_fixture);
    make_file("a", pattern(100, 3));
    // Past 4 GiB, with data on both sides of 2^31 and 2^32 and at the end.
    uint64_t huge = (uint64_t{1} << 32) + 4096;
    // The first two extents start 16 bytes below 2^31 and 2^32 and run 48 bytes past them. An
    // offset has 32 bits, so data beyond 2^32 is reached only by a request that starts below it
    // and runs across.
    make_file(
        "huge", huge,
        {{0x7FFFFFF0, pattern(64, 1)}, {0xFFFFFFF0, pattern(64, 2)}, {huge - 16, pattern(16, 4)}});
    make_file("empty", {});
    require(mkfifo("fifo", 0644) == 0, "cannot create the fixture FIFO");
    remember("fifo", true, {});
    make_dir("sub");
    make_file("sub/b", pattern(STREAM_BLOCK_SIZE + 60000, 11)); // spans two reply blocks
    make_file("sub/" + std::string(200, 'n'), pattern(10, 5));  // overflows long paths
    make_dir("sub/deep");
    many_ino = make_dir("many");
    for (size_t i = 0; i < MANY_ENTRIES; ++i)
        make_file("many/" + std::to_string(i), {});
}

// ---- The model of the protocol, checked after every exchange ----

struct Exchange {
    uint8_t command;
    size_t start;     // input position of the command byte
    size_t out_start; // output position before the exchange
    bool completed;   // the handler returned
    // -1 when a transfer failed, because the input ended or the write limit was hit; 1 when an
    // open-path names nothing that opens as a directory.
    int status;       // the exit status when it did not
};

// none: no file is open, so requests get no bytes. data: the fixture's extents decide each byte.
// zeros: all bytes are 0. unknown: a file outside the fixture, for which only the reply's length
// can be checked.
enum class Served { none, data, zeros, unknown };

struct Model {
    char name[NAME_FIELD_SIZE];
    Served kind;
    const Fixture* file;
    // Index of the record that the next read-entry must return; a completed open-path sets it back
    // to 0.
    int32_t next_entry;
};
Model model;

bool all_zero(const uint8_t* bytes, size_t count) {
    static const uint8_t zeros[4096] = {};
    for (size_t done = 0; done < count; done += sizeof zeros)
        if (std::memcmp(bytes + done, zeros, std::min(count - done, sizeof zeros)) != 0)
            return false;
    return true;
}

// The only excuse for missing output is the write limit. An exchange that ended because the input
// ran out must still have sent all it owed up to there.
bool cut_short(const Exchange& x) {
    return !x.completed && fake().write_limit_hit;
}
// Points into the input without a bounds check, so callers first make sure that the exchange
// consumed the whole field.
const uint8_t* field_of(const Exchange& x) {
    return run.input + x.start + 1;
}

// Checks the next count output bytes against data (0 bytes when data is null;
// anything when any); false when the output ends first.
bool take(size_t& at, uint64_t count, const uint8_t* data, bool any = false) {
    // Compared in 64 bits, as a request can ask for almost 4 GiB. The bytes that did arrive are
    // checked even when the output ends early, so a cut reply must still be a correct prefix.
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, output().size() - at));
    const uint8_t* out = output().data() + at;
    if (!any && data != nullptr) require(std::memcmp(out, data, n) == 0, "wrong reply byte");
    if (!any && data == nullptr) require(all_zero(out, n), "reply not 0");
    at += n;
    return n == count;
}

// The whole output of the exchange is expected (or a prefix of it when a
// write failed).
void require_output(const Exchange& x, const uint8_t* expected, size_t size) {
    size_t at = x.out_start;
    bool whole = take(at, size, expected);
    require(whole || cut_short(x), "reply shorter than the protocol gives");
    require(at == output().size(), "reply longer than the protocol gives");
}

void check_record(const file_entry& e, const char* dir) {
    const char* path = reinterpret_cast<const char*>(e.path);
    size_t length = strnlen(path, ENTRY_PATH_SIZE);
    require(length < ENTRY_PATH_SIZE, "entry path without its 0 byte");
    require(all_zero(e.path + length, ENTRY_PATH_SIZE - length), "entry path not 0-padded");
    require(get_le32(e.reserved) == 0 && get_le32(e.is_dir) <= 1, "entry flag fields");
    size_t dir_length = std::strlen(dir);
    // For the directory "sub" an entry reads "sub/b". The given path is kept as it is, so "sub/"
    // must give "sub//b".
    require(std::strncmp(path, dir, dir_length) == 0 && path[dir_length] == '/',
            "entry path is not the directory's path, a slash and a name");
    const char* name = path + dir_length + 1;
    require(*name != 0 && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
                std::strcmp(name, "..") != 0,
            "entry name truncated or not one name");
    struct stat st;
    // Type and size are compared only for entries of the fixture, which do not change during a
    // run.
    if (find_fixture(path) != nullptr && stat(path, &st) == 0) {
        require(get_le32(e.is_dir) == (S_ISDIR(st.st_mode) ? 1u : 0u), "entry directory flag");
        // The size field stops at 2^31 - 1: "huge", with 2^32 + 4096 bytes, must be listed as
        // 2147483647.
        uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), INT32_MAX);
        require(get_le32(e.size) == size, "entry size (2^31 - 1 from 2 GiB on)");
    }
}

bool opens_as_directory(const char* path) {
    DIR* dir = opendir(path);
    if (dir != nullptr) closedir(dir);
    return dir != nullptr;
}

void check_open_path(const Exchange& x) {
    require_output(x, &ANS_READY, 1);
    if (!x.completed && x.status == -1) return; // the path field never came
    require(input_pos() - x.start == 1 + PATH_FIELD_SIZE, "open path consumed a wrong count");
    const char* path = reinterpret_cast<const char*>(field_of(x));
    // Tested before each use of the path as a string: both conditions below short-circuit, so
    // opendir never gets a field without its 0 byte.
    bool ended = strnlen(path, PATH_FIELD_SIZE) < PATH_FIELD_SIZE;
    if (!x.completed) {
        require(!ended || !opens_as_directory(path), "exit 1 for a directory that opens");
        return;
    }
    require(ended && opens_as_directory(path), "listed a path that names no directory");
    int32_t count = listed_entry_count();
    require(count >= 0 && count <= static_cast<int32_t>(MAX_CACHED_FILES), "listing count");
    for (int32_t i = 0; i < count; ++i)
        check_record(listed_entry(i), path);
    struct stat st;
    if (std::strlen(path) < 100 && stat(path, &st) == 0 && st.st_ino == many_ino)
        require(count == static_cast<int32_t>(MAX_CACHED_FILES), "a full cache lists 2048");
    model.next_entry = 0;
}

void check_read_entry(const Exchange& x) {
    // The bytes after the ready byte start as 0, so once the listing is used up the expected reply
    // is the ready byte and a record of 0 bytes.
    uint8_t expected[1 + sizeof(file_entry)] = {ANS_READY};
    bool has_entry = model.next_entry < listed_entry_count();
    if (has_entry) std::memcpy(expected + 1, &listed_entry(model.next_entry), sizeof(file_entry));
    require_output(x, expected, sizeof expected);
    require(input_pos() - x.start == 1, "read entry consumed input");
    // Stays put when the write failed or no entry was left, so later read-entries past the end
    // keep expecting the empty record.
    if (has_entry && x.completed) ++model.next_entry;
}

void check_serve_file(const Exchange& x) {
    require_output(x, &ANS_READY, 1);
    if (!x.completed) return;
    require(input_pos() - x.start == 1 + NAME_FIELD_SIZE, "serve file consumed a wrong count");
    const char* name = reinterpret_cast<const char*>(field_of(x));
    bool open = serving_file_open();
    // strncmp stops at the 0 byte, so differing bytes behind it do not make a new name. A fresh
    // model holds the empty name with nothing served, so an empty name sent first counts as the
    // same name and must open nothing.
    if (std::strncmp(name, model.name, NAME_FIELD_SIZE) == 0) {
        require(open == (model.kind != Served::none), "the same name changed the served file");
        return;
    }
    // Kept even when the name turns out not to open, so that sending it again is held to the rule
    // above: still no file.
    std::memcpy(model.name, name, NAME_FIELD_SIZE);
    model.kind = Served::none;
    if (strnlen(name, NAME_FIELD_SIZE) == NAME_FIELD_SIZE) {
        require(!open, "opened a name without its 0 byte");
        return;
    }
    const Fixture* f = find_fixture(name);
    // A fixture entry must open. Any other name may or may not, and the model then follows what
    // the server did.
    require(open || f == nullptr, "a fixture entry did not open");
    if (!open) return;
    model.kind = f == nullptr ? Served::unknown : f->zeros_only ? Served::zeros : Served::data;
    model.file = f;
}

// One reply: the file's bytes from the offset on, 0 bytes past its data,
// size bytes in all.
bool take_reply(size_t& at, uint32_t offset, uint32_t size) {
    switch (model.kind) {
    case Served::none:
        return true;
    case Served::unknown:
        return take(at, size, nullptr, true);
    case Served::zeros:
        return take(at, size, nullptr);
    case Served::data:
        break;
    }
    // 64 bits, so that offset + size cannot wrap. For "a" (100 bytes), offset 90 and size 20 give
    // pos 90 and end 110: the extent supplies 10 bytes, and the take after the loop expects 10
    // bytes of 0.
    uint64_t pos = offset;
    uint64_t end = pos + size;
    for (const Extent& e : model.file->extents) {
        uint64_t e_end = e.start + e.bytes.size();
        if (e_end <= pos) continue;
        if (e.start >= end) break;
        // The gap before an extent reads as 0, as sparse parts of a file do.
        if (e.start > pos && !take(at, e.start - pos, nullptr)) return false;
        pos = std::max(pos, e.start);
        uint64_t n = std::min(e_end, end) - pos;
        if (!take(at, n, e.bytes.data() + (pos - e.start))) return false;
        pos += n;
    }
    return take(at, end - pos, nullptr);
}

void check_lock_file(const Exchange& x) {
    size_t at = x.out_start;
    if (!take(at, 1, &ANS_READY)) return require(cut_short(x), "no acknowledge");
    for (size_t p = x.start + 1;; p += sizeof(read_request)) {
        // p never passes run.size, so the subtraction cannot wrap: it starts at most one byte
        // after an existing command byte and moves on only over a whole request. With less than a
        // request left, the server must have failed waiting for the rest.
        if (run.size - p < sizeof(read_request)) {
            require(!x.completed, "locked state ended without a size 0 request");
            break;
        }
        uint32_t offset = get_le32(run.input + p);
        uint32_t size = get_le32(run.input + p + 4);
        if (size == 0) {
            require(x.completed && input_pos() == p + sizeof(read_request), "size 0 must unlock");
            break;
        }
        if (!take_reply(at, offset, size)) return require(cut_short(x), "reply too short");
    }
    require(at == output().size(), "reply longer than asked");
}

void check_exchange(const Exchange& x) {
    if (!x.completed) {
        require(x.status == -1 || (x.status == 1 && x.command == CMD_OPEN_PATH), "exit status");
        require(x.status != -1 || input_pos() == run.size || fake().write_limit_hit,
                "a transfer failed with input left and the link up");
    }
    // Must come before the switch: x.command is then only a filler 0, not a byte of the input.
    if (x.start == run.size) return require_output(x, nullptr, 0); // no command byte came
    size_t consumed = input_pos() - x.start;
    switch (x.command) {
    case CMD_UNLOCK:
        require_output(x, nullptr, 0);
        require(!x.completed || consumed == 2, "unlock consumes two bytes");
        break;
    case CMD_READY:
        require_output(x, &ANS_READY, 1);
        require(consumed == 1, "ready consumes one byte");
        break;
    case CMD_OPEN_PATH:
        check_open_path(x);
        break;
    case CMD_READ_ENTRY:
        check_read_entry(x);
        break;
    case CMD_SERVE_FILE:
        check_serve_file(x);
        break;
    case CMD_LOCK_FILE:
        check_lock_file(x);
        break;
    default:
        require_output(x, nullptr, 0);
        require(consumed == 1, "an unknown byte consumes only itself");
        break;
    }
}

// POSIX open returns the lowest unused number, so any descriptor still open at that number pushes
// the result up.
int next_free_fd() {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

} // namespace

void fuzz_setup() {
    if (std::getenv("IVADI_FUZZ_LOG") == nullptr)
        require(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence the log");
    make_fixture();
    fake().written.reserve(OUTPUT_BUDGET); // one allocation for the life of the process
    // Measured last, once the log is redirected and the fixture's own files are closed, so that
    // each run compares with the same state.
    lowest_free_fd = next_free_fd();
}

void fuzz_run(const uint8_t* data, size_t size) {
    reset_listing_for_tests();
    reset_serving_for_tests();
    run.input = data;
    run.size = size;
    FakeLibrary& library = fake_reset();
    library.to_read.assign(data, data + size);
    library.write_limit = OUTPUT_BUDGET;
    library.on_misuse = broken;
    model = Model{};
    verer_open();
    // Only a ProcessExit ends the loop. When the input is used up, the next command read fails and
    // throws one, and that last exchange is checked like the others.
    for (bool going = true; going;) {
        Exchange x{input_pos() < size ? data[input_pos()] : uint8_t{0}, input_pos(), 0, true, 0};
        // Noted before the command is served: all output from here on belongs to this exchange.
        x.out_start = output().size();
        try {
            serve_one_command();
        } catch (const ProcessExit& ended) {
            x.completed = false;
            x.status = ended.status;
            going = false;
        }
        check_exchange(x);
    }
    verer_close();
    require(library.closes == 1 && !library.open, "the adapter must be closed exactly once");
    // Run again so that a file still being served does not count as a leak in the check below.
    reset_serving_for_tests();
    require(next_free_fd() == lowest_free_fd, "a descriptor leaked");
}
