// ivadi-bench: ivadi-serve against the raw responder over the same kind of
// link (a UNIX stream socket that the bench listens on), case by case, in
// alternating rounds. Writes the table of medians and ratios and the data of
// the throughput plot.
//
//   ivadi-bench --server PATH --raw PATH --work DIR --out DIR
//               [--rounds N] [--seconds S] [--idle S] [--only TEXT]
//
// WORK_DIR holds the data files (kept between runs), the listed directory,
// the logs and throughput.dat (the plot's data); OUT_DIR receives results.md.
#include "bench_link.h"
#include "bench_proc.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SEQ_FILE_SIZE = 256 * MiB;
constexpr uint64_t BIG_FILE_SIZE = 1024 * MiB;
constexpr int LISTING_ENTRIES = 2048;
constexpr size_t RECV_PIECE = 4 * MiB; // the bench reads large replies in pieces
constexpr size_t ENTRY_SIZE = sizeof(file_entry);
constexpr int BIG_ROUNDS = 9; // at most, of one 1 GiB request per side

struct options {
    std::string server, raw, work, out;
    // Many short rounds: two rounds side by side then meet the same load on a
    // shared machine, and the ratios of the pairs agree more closely.
    int rounds = 41;             // measured rounds per side and case
    double round_seconds = 0.08; // of requests, or of whole listings
    double idle_seconds = 5;
    std::string only; // runs only the cases whose name holds this text
};
options opt;

std::string socket_dir;
std::string socket_path;
int listen_fd = -1;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    kill_all_peers();
    if (!socket_path.empty()) unlink(socket_path.c_str());
    if (!socket_dir.empty()) rmdir(socket_dir.c_str());
    std::exit(1);
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void progress(const std::string& text) {
    std::fprintf(stderr, "bench: %s\n", text.c_str());
}

// --- data -------------------------------------------------------------------

// The content of every data file: a word per 8 bytes, from its position, so
// that any range can be checked without keeping the file in memory.
uint64_t pattern_word(uint64_t index) {
    uint64_t z = index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void fill_pattern(uint8_t* buffer, uint64_t offset, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
        uint64_t word = pattern_word((offset + i) / 8);
        std::memcpy(buffer + i, &word, 8);
    }
}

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

int count_entries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
    closedir(dir);
    return count;
}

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

void make_listing_dir(const std::string& path) {
    if (count_entries(path) == LISTING_ENTRIES) return;
    clear_dir(path);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + path);
    for (int i = 0; i < LISTING_ENTRIES; ++i) {
        int fd = open((path + "/" + entry_name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot create entries in " + path);
        close(fd);
    }
}

// --- the client's side of the protocol ---------------------------------------

void send_or_fail(int fd, const void* data, size_t count, const char* what) {
    if (!send_all(fd, data, count)) fail(std::string("link failed while sending ") + what);
}

void recv_or_fail(int fd, void* data, size_t count, const char* what) {
    if (!recv_all(fd, data, count)) fail(std::string("link failed while receiving ") + what);
}

// Sends a command byte and takes its acknowledge.
void command(int fd, uint8_t byte, const char* what) {
    send_or_fail(fd, &byte, 1, what);
    uint8_t ack = 0;
    recv_or_fail(fd, &ack, 1, what);
    if (ack != ANS_READY) fail(std::string("wrong acknowledge for ") + what);
}

void serve_file(int fd, const std::string& name) {
    std::vector<uint8_t> field(NAME_FIELD_SIZE, 0);
    std::memcpy(field.data(), name.data(), std::min(name.size(), NAME_FIELD_SIZE - 1));
    command(fd, CMD_SERVE_FILE, "serve file");
    send_or_fail(fd, field.data(), field.size(), "file name");
}

void unlock(int fd) {
    uint8_t request[sizeof(read_request)] = {};
    send_or_fail(fd, request, sizeof request, "unlock");
}

// --- measurements ------------------------------------------------------------

struct tally {
    uint64_t bytes = 0;
    uint64_t exchanges = 0; // requests, or listing exchanges
    double seconds = 0;
    uint64_t ack_alone = 0;  // listing replies whose first read held only 0x25
    double open_seconds = 0; // listing: from open-path to the first record
};

struct read_case {
    std::string name;
    uint32_t size;         // bytes per request
    bool random;           // offsets drawn over the file, else one after another
    uint64_t span;         // bytes of the file that the requests cover
    int rounds;            // measured rounds per side
    uint64_t max_requests; // per round; 0: as many as the time allows
};

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Checks one piece of a reply against the data file's pattern: the file's
// bytes, then 0s past its end. Offsets are multiples of 8 here.
void check_piece(const uint8_t* got, uint64_t offset, size_t count, uint64_t file_size) {
    static std::vector<uint8_t> want(RECV_PIECE);
    size_t in_file = offset >= file_size ? 0 : std::min<uint64_t>(count, file_size - offset);
    fill_pattern(want.data(), offset, (in_file + 7) & ~size_t{7});
    bool same = std::memcmp(got, want.data(), in_file) == 0;
    for (size_t i = in_file; same && i < count; ++i)
        same = got[i] == 0;
    if (!same) fail("wrong bytes in the reply at file offset " + std::to_string(offset));
}

// Sends requests one at a time, each after the previous reply has fully
// arrived, until the time is over (at least one request). Sequential
// requests start again at the front of the file after its end.
tally run_reads(int fd, const read_case& c, double seconds, bool verify) {
    static std::vector<uint8_t> piece(RECV_PIECE);
    uint64_t random_state = 0x2545F4914F6CDD1DULL; // the same offsets for both sides
    uint64_t slots = c.span / c.size;
    tally t;
    double start = now_s();
    while (t.exchanges == 0 ||
           ((c.max_requests == 0 || t.exchanges < c.max_requests) && now_s() - start < seconds)) {
        uint64_t slot = c.random ? next_random(random_state) % slots : t.exchanges % slots;
        uint64_t offset = slot * c.size;
        uint8_t request[sizeof(read_request)];
        put_le32(request, static_cast<uint32_t>(offset));
        put_le32(request + 4, c.size);
        send_or_fail(fd, request, sizeof request, "read request");
        for (uint64_t done = 0; done < c.size;) {
            size_t count = static_cast<size_t>(std::min<uint64_t>(c.size - done, piece.size()));
            recv_or_fail(fd, piece.data(), count, "read reply");
            if (verify) check_piece(piece.data(), offset + done, count, c.span);
            done += count;
        }
        t.bytes += c.size;
        ++t.exchanges;
    }
    t.seconds = now_s() - start;
    return t;
}

// The listed directory holds only empty files named entry-NNNN.
void check_entry(const uint8_t* entry, int index, const std::string& dir) {
    if (index == LISTING_ENTRIES) {
        for (size_t i = 0; i < ENTRY_SIZE; ++i)
            if (entry[i] != 0) fail("listing: the end record is not all 0");
        return;
    }
    size_t length = strnlen(reinterpret_cast<const char*>(entry), ENTRY_PATH_SIZE);
    std::string path(reinterpret_cast<const char*>(entry), length);
    bool ok = path.rfind(dir + "/entry-", 0) == 0 && length == dir.size() + 11;
    for (size_t i = length; ok && i < ENTRY_SIZE; ++i)
        ok = entry[i] == 0; // the path's padding, size 0, not a directory, reserved 0
    if (!ok) fail("listing: unexpected record for " + path);
}

// Whole listings (one open-path and LISTING_ENTRIES + 1 read-entry
// exchanges each) until the time is over.
tally run_listing(int fd, const std::string& dir, double seconds, bool verify) {
    std::vector<uint8_t> field(PATH_FIELD_SIZE, 0);
    std::memcpy(field.data(), dir.data(), dir.size());
    uint8_t reply[1 + ENTRY_SIZE];
    tally t;
    double start = now_s();
    do {
        double open_start = now_s();
        command(fd, CMD_OPEN_PATH, "open path");
        send_or_fail(fd, field.data(), field.size(), "path");
        for (int i = 0; i <= LISTING_ENTRIES; ++i) {
            uint8_t read_entry = CMD_READ_ENTRY;
            send_or_fail(fd, &read_entry, 1, "read entry");
            long first = recv_some(fd, reply, sizeof reply);
            if (first <= 0) fail("link failed while receiving entry");
            if (first == 1) ++t.ack_alone; // the bench will wake once more for the record
            recv_or_fail(fd, reply + first, sizeof reply - static_cast<size_t>(first), "entry");
            if (i == 0) t.open_seconds += now_s() - open_start;
            if (reply[0] != ANS_READY) fail("listing: wrong acknowledge");
            if (verify) check_entry(reply + 1, i, dir);
        }
        t.exchanges += LISTING_ENTRIES + 2;
    } while (now_s() - start < seconds);
    t.seconds = now_s() - start;
    return t;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct rounds_result {
    std::vector<tally> server, raw;
};

// One unmeasured, checked round per side, then measured rounds in
// alternation; which side goes first alternates too.
rounds_result alternate(int rounds, const std::function<tally(bool)>& server_round,
                        const std::function<tally(bool)>& raw_round) {
    server_round(true);
    raw_round(true);
    rounds_result r;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            r.server.push_back(server_round(false));
            r.raw.push_back(raw_round(false));
        } else {
            r.raw.push_back(raw_round(false));
            r.server.push_back(server_round(false));
        }
    }
    return r;
}

std::vector<double> rates(const std::vector<tally>& tallies, bool bytes) {
    std::vector<double> out;
    for (const tally& t : tallies)
        out.push_back(
            (bytes ? static_cast<double>(t.bytes) / 1e6 : static_cast<double>(t.exchanges)) /
            t.seconds);
    return out;
}

// --- report ------------------------------------------------------------------

struct row {
    std::string case_name, figure, server, raw, ratio, spread, goal, met;
};
std::vector<row> rows;

struct plot_point {
    uint64_t size;
    double server_mbs, raw_mbs;
    bool random;
};
std::vector<plot_point> plot_points;

std::string format(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The ratio of a case: the median of the ratios of the rounds taken side by
// side, which cancels the drift of a shared machine better than a ratio of
// medians.
std::vector<double> paired_ratios(const rounds_result& r, bool bytes) {
    std::vector<double> s = rates(r.server, bytes), w = rates(r.raw, bytes), ratios;
    for (size_t i = 0; i < s.size(); ++i)
        ratios.push_back(s[i] / w[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios;
}

// The middle half of the round ratios, which shows how far one run can be
// trusted on a shared machine.
std::string spread(const std::vector<double>& sorted) {
    size_t n = sorted.size();
    return format(sorted[n / 4], 2) + "–" + format(sorted[(3 * n) / 4 - (n % 4 == 0)], 2);
}

void add_rate_row(const std::string& case_name, const char* figure, const rounds_result& r,
                  bool bytes, double goal) {
    double s = median(rates(r.server, bytes)), w = median(rates(r.raw, bytes));
    std::vector<double> ratios = paired_ratios(r, bytes);
    double ratio = median(ratios);
    bool with_goal = goal > 0;
    rows.push_back({case_name, figure, format(s, bytes ? 1 : 0), format(w, bytes ? 1 : 0),
                    format(ratio, 3), spread(ratios), with_goal ? "≥ " + format(goal, 2) : "",
                    with_goal ? (ratio >= goal ? "yes" : "no") : ""});
}

std::string size_label(uint64_t size) {
    if (size >= 1024 * MiB) return std::to_string(size / (1024 * MiB)) + " GiB";
    if (size >= MiB) return std::to_string(size / MiB) + " MiB";
    if (size >= 1024) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

std::string first_line_of(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) {
            size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    return "unknown";
}

int usable_cpus = 0; // as the run found them, before pinning

void count_usable_cpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) usable_cpus = CPU_COUNT(&allowed);
}

void write_results() {
    std::string path = opt.out + "/results.md";
    std::ofstream md(path);
    if (!md) fail("cannot write " + path);
    utsname u{};
    uname(&u);
    char date[32];
    std::time_t t = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&t));
    md << "# Benchmark results\n\n"
       << "Made by `make bench` on " << date << ": " << sysconf(_SC_NPROCESSORS_ONLN)
       << " cores online, " << usable_cpus << " usable by the run ("
       << first_line_of("/proc/cpuinfo", "model name") << "), Linux " << u.release << ".\n\n"
       << "ivadi-serve and the raw responder answer the same requests over the same kind of "
          "link, a UNIX stream socket, one request at a time; the bench's side uses plain "
          "blocking reads and writes, so that its own cost hides as little of theirs as "
          "it can. Each figure is the median of "
       << opt.rounds << " rounds per side, alternating between the two; a round lasts "
       << format(opt.round_seconds, 2) << " s (in the 1 GiB case: one request, "
       << std::min(opt.rounds, BIG_ROUNDS)
       << " rounds). The ratio is the median of the server / raw "
          "ratios of the rounds taken side by side; the middle half gives the range of the "
          "middle half of those ratios. The bench runs on one CPU and the "
          "program under test on another, the same two for both. The server's log goes to a "
          "file. MB/s is 10^6 bytes per second.\n\n"
       << "| case | figure | ivadi-serve | raw responder | ratio | middle half | goal | met |\n"
       << "|---|---|---:|---:|---:|---|---|---|\n";
    for (const row& r : rows)
        md << "| " << r.case_name << " | " << r.figure << " | " << r.server << " | " << r.raw
           << " | " << r.ratio << " | " << r.spread << " | " << r.goal << " | " << r.met << " |\n";
    md << "\nThe raw responder reads each 8-byte request, answers it with one `pread` of the "
          "file and one write, and keeps no log. For the listing it reads the directory when "
          "the path is opened, as the server does (readdir, and stat of each entry) but with "
          "no log, and answers each read-entry exchange with 0x25 and the 1048-byte record "
          "from memory in one write. The server sends 0x25 and the record as two transfers "
          "with its log line between them, so the bench mostly wakes twice per entry. A reply "
          "of more than 63448 bytes leaves the server as several transfers of at most 63448 "
          "bytes (the device link's chunk), where the raw responder makes one write.\n";
    if (!md.flush()) fail("cannot write " + path);
    progress("wrote " + path);
}

void write_plot_data() {
    std::string path = opt.work + "/throughput.dat";
    std::ofstream dat(path);
    dat << "# request_bytes server_MBps raw_MBps label\n";
    for (bool random : {false, true}) {
        for (const plot_point& p : plot_points)
            if (p.random == random)
                dat << p.size << ' ' << format(p.server_mbs, 1) << ' ' << format(p.raw_mbs, 1)
                    << " \"" << size_label(p.size) << "\"\n";
        dat << "\n\n"; // gnuplot: index 0 sequential, index 1 random
    }
}

// --- cases -------------------------------------------------------------------

peer server;

int open_log(const std::string& name) {
    std::string path = opt.work + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); // as "> path 2>&1"
    if (fd < 0) fail("cannot create " + path);
    return fd;
}

int raw_log = -1;

peer start_raw(const std::vector<std::string>& args) {
    std::vector<std::string> argv{opt.raw};
    argv.insert(argv.end(), args.begin(), args.end());
    peer p = spawn_peer(argv, socket_path, listen_fd, raw_log);
    if (p.pid < 0) fail("the raw responder did not start");
    progress("raw responder pid " + std::to_string(p.pid));
    return p;
}

bool selected(const std::string& case_name) {
    return opt.only.empty() || case_name.find(opt.only) != std::string::npos;
}

long raw_peak_kib = -1; // of the raw responder of the latest read case

rounds_result measure_reads(const read_case& c, const std::string& file) {
    progress("case " + c.name);
    peer raw = start_raw({"read", file});
    auto server_round = [&](bool check) {
        command(server.fd, CMD_LOCK_FILE, "lock file");
        tally t = run_reads(server.fd, c, check ? 0.1 : opt.round_seconds, check);
        unlock(server.fd);
        return t;
    };
    auto raw_round = [&](bool check) {
        return run_reads(raw.fd, c, check ? 0.1 : opt.round_seconds, check);
    };
    rounds_result r = alternate(c.rounds, server_round, raw_round);
    raw_peak_kib = peak_memory_kib(raw.pid);
    stop_peer(raw);
    return r;
}

void read_cases(const std::string& file) {
    struct {
        uint32_t size;
        bool random;
    } const cases[] = {{512, false}, {4096, false}, {65536, false}, {1048576, false}, {4096, true}};
    for (const auto& k : cases) {
        read_case c{(k.random ? "random " : "sequential ") + size_label(k.size),
                    k.size,
                    k.random,
                    SEQ_FILE_SIZE,
                    opt.rounds,
                    0};
        if (!selected(c.name)) continue;
        rounds_result r = measure_reads(c, file);
        add_rate_row(c.name, "MB/s", r, true, k.size >= 65536 ? 0.9 : 0.75);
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
        return run_listing(server.fd, dir, check ? 0 : opt.round_seconds, check);
    };
    auto raw_round = [&](bool check) {
        return run_listing(raw.fd, dir, check ? 0 : opt.round_seconds, check);
    };
    rounds_result r = alternate(opt.rounds, server_round, raw_round);
    stop_peer(raw);
    std::string name = "listing " + std::to_string(LISTING_ENTRIES) + " entries";
    add_rate_row(name, "exchanges/s", r, false, 0.75);
    // Why the two differ: the server sends 0x25 and the record as two
    // transfers, with its log line between them.
    auto alone_share = [](const std::vector<tally>& tallies) {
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
        for (tally& t : tallies) {
            t.exchanges = t.exchanges / (LISTING_ENTRIES + 2) * (LISTING_ENTRIES + 1);
            t.seconds -= t.open_seconds;
        }
        return tallies;
    };
    add_rate_row(name, "read-entry exchanges alone, exchanges/s",
                 {entries_only(r.server), entries_only(r.raw)}, false, 0);
}

void memory_row() {
    long kib = peak_memory_kib(server.pid);
    if (kib < 0) fail("cannot read the server's VmHWM");
    auto mib = [](long k) { return format(static_cast<double>(k) / 1024, 1); };
    rows.push_back({"any request, up to 1 GiB", "peak memory (VmHWM), MiB", mib(kib),
                    raw_peak_kib >= 0 ? mib(raw_peak_kib) : "", "", "", "< 16",
                    kib < 16 * 1024 ? "yes" : "no"});
}

void big_request_case(const std::string& file) {
    if (!selected("1 GiB")) return;
    serve_file(server.fd, file);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double stat_before = cpu_stat_ms(server.pid), sched_before = cpu_sched_ms(server.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.idle_seconds));
    double stat_used = cpu_stat_ms(server.pid) - stat_before;
    double sched_used = cpu_sched_ms(server.pid) - sched_before;
    std::string label = "idle " + format(opt.idle_seconds, 0) + " s";
    rows.push_back({label, "CPU time (utime+stime), ms", format(stat_used, 0), "", "", "", "< 10",
                    stat_used < 10 ? "yes" : "no"});
    if (sched_before >= 0)
        rows.push_back({label, "CPU time (schedstat), ms", format(sched_used, 3), "", "", "",
                        "< 10", sched_used < 10 ? "yes" : "no"});
}

void parse_options(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--server")
            opt.server = value;
        else if (key == "--raw")
            opt.raw = value;
        else if (key == "--work")
            opt.work = value;
        else if (key == "--out")
            opt.out = value;
        else if (key == "--rounds")
            opt.rounds = std::max(1, std::atoi(value.c_str()));
        else if (key == "--seconds")
            opt.round_seconds = std::atof(value.c_str());
        else if (key == "--idle")
            opt.idle_seconds = std::atof(value.c_str());
        else if (key == "--only")
            opt.only = value;
        else
            fail("unknown option " + key);
    }
    if (argc % 2 == 0 || opt.server.empty() || opt.raw.empty() || opt.work.empty() ||
        opt.out.empty())
        fail("usage: ivadi-bench --server PATH --raw PATH --work DIR --out DIR [--rounds N] "
             "[--seconds S] [--idle S] [--only TEXT]");
}

std::string absolute(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) fail("no such path: " + path);
    std::string out = resolved;
    std::free(resolved);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    parse_options(argc, argv);
    count_usable_cpus();
    pin_cpus();
    if (pinned_peer_cpu() >= 0)
        progress("bench on CPU " + std::to_string(sched_getcpu()) +
                 ", programs under test on CPU " + std::to_string(pinned_peer_cpu()));
    mkdir(opt.work.c_str(), 0755);
    opt.work = absolute(opt.work);
    opt.server = absolute(opt.server);
    opt.raw = absolute(opt.raw);
    std::string seq_file = opt.work + "/data-256MiB.bin";
    std::string big_file = opt.work + "/data-1GiB.bin";
    std::string listed_dir = opt.work + "/listed";
    make_data_file(seq_file, SEQ_FILE_SIZE);
    make_data_file(big_file, BIG_FILE_SIZE);
    make_listing_dir(listed_dir);
    warm(seq_file);
    warm(big_file);

    // The socket lives in /tmp: a work path may be too long for a socket name.
    char dir_template[] = "/tmp/ivadi-bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) fail("cannot make a socket directory");
    socket_dir = dir_template;
    socket_path = socket_dir + "/link";
    listen_fd = listen_unix(socket_path);
    if (listen_fd < 0) fail("no socket to listen on");

    raw_log = open_log("raw.log");
    server = spawn_peer({opt.server}, socket_path, listen_fd, open_log("server.log"));
    if (server.pid < 0) fail("ivadi-serve did not start");
    progress("ivadi-serve pid " + std::to_string(server.pid));
    command(server.fd, CMD_READY, "ready probe");
    serve_file(server.fd, seq_file);

    read_cases(seq_file);
    listing_case(listed_dir);
    big_request_case(big_file);
    idle_case();

    stop_peer(server);
    unlink(socket_path.c_str());
    rmdir(socket_dir.c_str());
    write_results();
    write_plot_data();
    return 0;
}
