// SPDX-License-Identifier: MIT
// The cases of ivadi-bench (bench_cases.h).
#include "bench_cases.h"

#include "bench.h"
#include "bench_measure.h"
#include "bench_report.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// The read, listing and 1 GiB cases alternate timed rounds between the long-lived server and a raw
// responder started for that case, then turn the tallies into report rows and plot points; the
// idle case only samples the server's CPU time. The server must be connected and raw_log open
// before they run. Ordinary reads use the file that the server was last told to serve, and the 1
// GiB case switches that file, so it comes after them. The memory row takes the raw side's figure
// from raw_peak_kib, which the latest measure_reads leaves behind.
peer server;
int raw_log = -1;

namespace {

// Compares the size and the first and last MiB with the pattern, so a kept 1 GiB file is accepted
// after reading 2 MiB. Files are written front to back, so one cut short already fails on its
// size. The size must be at least 1 MiB, or size - MiB wraps around.
bool file_is_current(const std::string& path, uint64_t size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> got(MiB), want(MiB);
    bool same = true;
    for (uint64_t offset : {uint64_t{0}, size - MiB}) {
        fill_pattern(want.data(), offset, MiB);
        same =
            same &&
            pread(fd, got.data(), MiB, static_cast<off_t>(offset)) == static_cast<ssize_t>(MiB) &&
            got == want;
    }
    close(fd);
    return same;
}

// The -1 for a directory that cannot be opened never equals LISTING_ENTRIES, so make_listing_dir
// goes on to create it.
int count_entries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
    closedir(dir);
    return count;
}

// Gives 10 characters, here entry-0000 to entry-2047. check_entry depends on that length: it
// expects the directory's path plus 11 characters, the slash included.
std::string entry_name(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%04d", index);
    return name;
}

// Empties a listed directory of an earlier run (it holds only files).
void clear_dir(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            unlink((path + "/" + e->d_name).c_str()) != 0)
            fail("cannot clear " + path + ": " + std::strerror(errno));
    closedir(dir);
}

// Returns once the responder has connected, or ends the run. The caller must hand the peer to
// stop_peer.
peer start_raw(const std::vector<std::string>& args) {
    std::vector<std::string> argv{opt.raw};
    argv.insert(argv.end(), args.begin(), args.end());
    peer p = spawn_peer(argv, socket_path, listen_fd, raw_log);
    if (p.pid < 0) fail("the raw responder did not start");
    progress("raw responder pid " + std::to_string(p.pid));
    return p;
}

// The match is case-sensitive and may lie anywhere in the name: "sequential" picks the four
// sequential reads and nothing else.
bool selected(const std::string& case_name) {
    return opt.only.empty() || case_name.find(opt.only) != std::string::npos;
}

long raw_peak_kib = -1; // of the raw responder of the latest read case

// The raw responder gets the file on its command line, while the server must already be serving
// the same one.
rounds_result measure_reads(const read_case& c, const std::string& file) {
    progress("case " + c.name);
    peer raw = start_raw({"read", file});
    // The checking round lasts 0.1 s and compares every byte; measured rounds skip that, so its
    // cost stays out of the rates.
    auto server_round = [&](bool check) {
        // run_reads needs the locked state, and the all-zero request from unlock ends it, so that
        // the server takes commands again. Neither is timed, because run_reads starts its own
        // clock.
        command(server.fd, CMD_LOCK_FILE, "lock file");
        tally t = run_reads(server.fd, c, check ? 0.1 : opt.round_seconds, check);
        unlock(server.fd);
        return t;
    };
    auto raw_round = [&](bool check) {
        return run_reads(raw.fd, c, check ? 0.1 : opt.round_seconds, check);
    };
    rounds_result r = alternate(c.rounds, server_round, raw_round);
    // Must come before stop_peer, which reaps the process, and its /proc entry with it, and resets
    // the pid.
    raw_peak_kib = peak_memory_kib(raw.pid);
    stop_peer(raw);
    return r;
}

// VmHWM is a high-water mark over a process's whole life: the server's figure covers all cases so
// far, the raw one only its latest read case. Values are in KiB, so 15360 is 15 MiB and passes,
// while 16384 is 16 MiB and does not.
void memory_row() {
    long kib = peak_memory_kib(server.pid);
    if (kib < 0) fail("cannot read the server's VmHWM");
    auto mib = [](long k) { return format(static_cast<double>(k) / 1024, 1); };
    rows.push_back({"any request, up to 1 GiB", "peak memory (VmHWM), MiB", mib(kib),
                    raw_peak_kib >= 0 ? mib(raw_peak_kib) : "", "", "", "< 16",
                    kib < 16 * 1024 ? "yes" : "no"});
}

} // namespace

// Writes whole pieces of 4 MiB, so the size must be a multiple of that: 256 MiB takes 64 pieces, 1
// GiB takes 256.
void make_data_file(const std::string& path, uint64_t size) {
    if (file_is_current(path, size)) return;
    progress("writing " + path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> piece(RECV_PIECE);
    for (uint64_t offset = 0; offset < size; offset += piece.size()) {
        fill_pattern(piece.data(), offset, piece.size());
        if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
            fail("cannot write " + path);
    }
    // Written back now, so that no flush of it competes with the rounds.
    fdatasync(fd);
    close(fd);
}

// Reads a file once so that every round finds it in the page cache.
void warm(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> piece(RECV_PIECE);
    while (fd >= 0 && read(fd, piece.data(), piece.size()) > 0) {
    }
    if (fd >= 0) close(fd);
}

// A directory with the right number of entries is kept as it is. With any other count it is
// emptied first, since leftover names would add records to the listing.
void make_listing_dir(const std::string& path) {
    if (count_entries(path) == LISTING_ENTRIES) return;
    clear_dir(path);
    // EEXIST is the normal result when clear_dir has just emptied an existing directory.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + path);
    for (int i = 0; i < LISTING_ENTRIES; ++i) {
        int fd = open((path + "/" + entry_name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot create entries in " + path);
        close(fd);
    }
}

// Successive raw responders share this one open descriptor and its file offset, so the output of
// each follows that of the one before instead of overwriting it.
int open_log(const std::string& name) {
    std::string path = opt.work + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); // as "> path 2>&1"
    if (fd < 0) fail("cannot create " + path);
    return fd;
}

void read_cases(const std::string& file) {
    struct {
        uint32_t size;
        bool random;
    } const cases[] = {{512, false}, {4096, false}, {65536, false}, {1048576, false}, {4096, true}};
    for (const auto& k : cases) {
        // The span is the whole file: at 1 MiB per request, sequential offsets start over after
        // 256 requests.
        read_case c{(k.random ? "random " : "sequential ") + size_label(k.size),
                    k.size,
                    k.random,
                    SEQ_FILE_SIZE,
                    opt.rounds,
                    0};
        if (!selected(c.name)) continue;
        rounds_result r = measure_reads(c, file);
        // The last value follows the request size: 0.8 at 512 bytes, 0.9 from 65536 up, and 0.75
        // for both 4096-byte cases.
        add_rate_row(c.name, "MB/s", r, true, k.size == 512 ? 0.8 : k.size >= 65536 ? 0.9 : 0.75);
        add_rate_row(c.name, "requests/s", r, false, 0);
        plot_points.push_back(
            {k.size, median(rates(r.server, true)), median(rates(r.raw, true)), k.random});
    }
}

void listing_case(const std::string& dir) {
    if (!selected("listing")) return;
    progress("case listing");
    peer raw = start_raw({"list"});
    auto server_round = [&](bool check) {
        // A time of 0 still gives one whole listing, because run_listing looks at the clock only
        // after each one.
        return run_listing(server.fd, dir, check ? 0 : opt.round_seconds, check);
    };
    auto raw_round = [&](bool check) {
        return run_listing(raw.fd, dir, check ? 0 : opt.round_seconds, check);
    };
    rounds_result r = alternate(opt.rounds, server_round, raw_round);
    stop_peer(raw);
    std::string name = "listing " + std::to_string(LISTING_ENTRIES) + " entries";
    add_rate_row(name, "exchanges/s", r, false, 0.9);
    // Each reply should arrive whole: 0x25 and the record leave as one write.
    auto alone_share = [](const std::vector<tally>& tallies) {
        // A listing counts as 2050 exchanges: one open-path and 2049 read-entry, the end record
        // included. Only the latter have a record to wait for, so 4100 exchanges are 2 listings
        // and 4098 replies.
        uint64_t alone = 0, replies = 0;
        for (const tally& t : tallies) {
            alone += t.ack_alone;
            replies += t.exchanges / (LISTING_ENTRIES + 2) * (LISTING_ENTRIES + 1);
        }
        return format(100.0 * static_cast<double>(alone) / static_cast<double>(replies), 0);
    };
    rows.push_back({name, "replies whose 0x25 came alone, %", alone_share(r.server),
                    alone_share(r.raw), "", "", "", ""});
    // The share of the open-path (the server lists the directory then).
    auto open_ms = [](const std::vector<tally>& tallies) {
        // open_seconds is summed over a round, so it is divided by the number of listings,
        // exchanges / 2050. With 0.01 s over 4100 exchanges, 1000 * 0.01 / 4100 * 2050 gives 5 ms.
        std::vector<double> ms;
        for (const tally& t : tallies)
            ms.push_back(1000 * t.open_seconds / static_cast<double>(t.exchanges) *
                         (LISTING_ENTRIES + 2));
        return format(median(ms), 2);
    };
    rows.push_back(
        {name, "open-path to first record, ms", open_ms(r.server), open_ms(r.raw), "", "", "", ""});
    // The read-entry exchanges alone, without the time to the first record.
    auto entries_only = [](std::vector<tally> tallies) {
        // The tallies were passed by value, so r keeps its full figures.
        for (tally& t : tallies) {
            t.exchanges = t.exchanges / (LISTING_ENTRIES + 2) * (LISTING_ENTRIES + 1);
            t.seconds -= t.open_seconds;
        }
        return tallies;
    };
    add_rate_row(name, "read-entry alone, exchanges/s",
                 {entries_only(r.server), entries_only(r.raw)}, false, 0);
}

void big_request_case(const std::string& file) {
    if (!selected("1 GiB")) return;
    // Needs the server in its unlocked state, which each server round of measure_reads restores.
    serve_file(server.fd, file);
    // With the span equal to the size there is one slot, so each request starts at offset 0. The
    // final 1 limits a round to a single request however short it is, and the default of 41 rounds
    // is cut to 9.
    read_case c{"one request of 1 GiB", static_cast<uint32_t>(BIG_FILE_SIZE), false,
                BIG_FILE_SIZE,          std::min(opt.rounds, BIG_ROUNDS),     1};
    rounds_result r = measure_reads(c, file);
    add_rate_row(c.name, "MB/s", r, true, 0.9);
    double s = median(rates(r.server, true)), w = median(rates(r.raw, true));
    plot_points.push_back({BIG_FILE_SIZE, s, w, false});
    memory_row();
}

void idle_case() {
    if (!selected("idle")) return;
    progress("case idle");
    // Gives work left over from the previous case time to end before the first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Both counters only grow, so the difference belongs to the idle period. The first advances in
    // clock ticks, and at 100 per second a single tick is already 10 ms, the whole limit; the
    // second counts nanoseconds.
    double stat_before = cpu_stat_ms(server.pid), sched_before = cpu_sched_ms(server.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.idle_seconds));
    double stat_used = cpu_stat_ms(server.pid) - stat_before;
    double sched_used = cpu_sched_ms(server.pid) - sched_before;
    std::string label = "idle " + format(opt.idle_seconds, 0) + " s";
    rows.push_back({label, "CPU time (utime+stime), ms", format(stat_used, 0), "", "", "", "< 10",
                    stat_used < 10 ? "yes" : "no"});
    // A negative value means that schedstat could not be read, and the row is left out.
    if (sched_before >= 0)
        rows.push_back({label, "CPU time (schedstat), ms", format(sched_used, 3), "", "", "",
                        "< 10", sched_used < 10 ? "yes" : "no"});
}

} // namespace bench
