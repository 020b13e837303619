// SPDX-License-Identifier: MIT
// The report of ivadi-bench (bench_report.h).
#include "bench_report.h"

#include "bench.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace bench {

// Both vectors are filled while the cases run and are read once at the end by write_results and
// write_plot_data. Entries stay in the order they were added, so the order in which the cases run
// is the order of the table.
std::vector<row> rows;
std::vector<plot_point> plot_points;

namespace {

// The ratio of a case: the median of the ratios of the rounds taken side by
// side, which cancels the drift of a shared machine better than a ratio of
// medians.
std::vector<double> paired_ratios(const rounds_result& r, bool bytes) {
    // Index i of both vectors has to be the same round, so neither may be sorted or filtered
    // before the division. Server rounds of 100, 200, 300 against raw rounds of 100, 400, 300 give
    // ratios 1, 0.5 and 1, whose median is 1, while the medians 200 and 300 would give 0.67.
    std::vector<double> s = rates(r.server, bytes), w = rates(r.raw, bytes), ratios;
    for (size_t i = 0; i < s.size(); ++i)
        ratios.push_back(s[i] / w[i]);
    // spread picks its values by position and depends on this order.
    std::sort(ratios.begin(), ratios.end());
    return ratios;
}

// The middle half of the round ratios, which shows how far one run can be
// trusted on a shared machine.
std::string spread(const std::vector<double>& sorted) {
    // Needs an ascending, non-empty vector. The indexes leave out n / 4 ratios at either end: with
    // n = 8 they are 2 and 6 - 1 = 5, with n = 5 they are 1 and 3. The subtraction of 1 when n
    // divides by 4 keeps the two ends equal.
    size_t n = sorted.size();
    return format(sorted[n / 4], 2) + "–" + format(sorted[(3 * n) / 4 - (n % 4 == 0)], 2);
}

// Gives the text after the colon and the one blank behind it, for lines such as "model name : X".
// A matching line without a colon comes back whole, and a file that cannot be opened reads as one
// without a match.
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

} // namespace

std::string format(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void add_rate_row(const std::string& case_name, const char* figure, const rounds_result& r,
                  bool bytes, double goal) {
    // Byte rates are printed with one decimal, other rates as whole numbers.
    double s = median(rates(r.server, bytes)), w = median(rates(r.raw, bytes));
    std::vector<double> ratios = paired_ratios(r, bytes);
    double ratio = median(ratios);
    bool with_goal = goal > 0;
    // The goal is judged on the unrounded ratio. A ratio of 0.9496 against a goal of 0.95 is
    // therefore printed as 0.950 and still marked "no".
    rows.push_back({case_name, figure, format(s, bytes ? 1 : 0), format(w, bytes ? 1 : 0),
                    format(ratio, 3), spread(ratios), with_goal ? "≥ " + format(goal, 2) : "",
                    with_goal ? (ratio >= goal ? "yes" : "no") : ""});
}

// Takes the largest unit that fits and divides in whole numbers, so a size between two units loses
// its remainder: 1536 becomes "1 KiB".
std::string size_label(uint64_t size) {
    if (size >= 1024 * MiB) return std::to_string(size / (1024 * MiB)) + " GiB";
    if (size >= MiB) return std::to_string(size / MiB) + " MiB";
    if (size >= 1024) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

// A paragraph in lines of at most PROSE_WIDTH characters (UTF-8), broken at
// blanks: results.md keeps every line to 100, its tables' rows included.
constexpr size_t PROSE_WIDTH = 96;

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "≥" counts as one
// character although it takes three bytes.
size_t characters(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Splitting at whitespace also folds runs of blanks into one. A word longer than the limit is not
// cut but gets a line of its own, and the result ends with a newline even for an empty text.
std::string wrapped(const std::string& text) {
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        // The 1 is the blank that would join the word: a line of 90 characters still takes a word
        // of 5, which makes 96, but not one of 6.
        if (!line.empty() && characters(line) + 1 + characters(word) > PROSE_WIDTH) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

// Reads the affinity mask of the calling thread, which pinning narrows, so a later call would
// report the pinned set. When the call fails, the count stays 0.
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
       << wrapped("Made by `make bench` on " + std::string(date) + ": " +
                  std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores online, " +
                  std::to_string(usable_cpus) + " usable by the run (" +
                  first_line_of("/proc/cpuinfo", "model name") + "), Linux " + u.release + ".")
       << "\n"
       << wrapped("ivadi-serve and the raw responder answer the same requests over the same kind "
                  "of link, a UNIX stream socket, one request at a time; the bench's side uses "
                  "plain blocking reads and writes, so that its own cost hides as little of "
                  "theirs as it can. Each figure is the median of " +
                  std::to_string(opt.rounds) +
                  " rounds per side, alternating between the two; a round lasts " +
                  format(opt.round_seconds, 2) + " s (in the 1 GiB case: one request, " +
                  std::to_string(std::min(opt.rounds, BIG_ROUNDS)) +
                  " rounds). The ratio is the median of the server / raw ratios of the rounds "
                  "taken side by side; the middle half gives the range of the middle half of "
                  "those ratios. The bench runs on one CPU and the program under test on "
                  "another, the same two for both. The server's log goes to a file. MB/s is "
                  "10^6 bytes per second.")
       << "\n| case | figure | ivadi-serve | raw responder | ratio | middle half | goal | met |\n"
       << "|---|---|---:|---:|---:|---|---|---|\n";
    for (const row& r : rows)
        md << "| " << r.case_name << " | " << r.figure << " | " << r.server << " | " << r.raw
           << " | " << r.ratio << " | " << r.spread << " | " << r.goal << " | " << r.met << " |\n";
    md << "\n"
       << wrapped("The raw responder reads each 8-byte request, answers it with one `pread` of "
                  "the file and one write, and keeps no log. For the listing it reads the "
                  "directory when the path is opened, as the server does (readdir, and stat of "
                  "each entry) but with no log, and answers each read-entry exchange with 0x25 "
                  "and the 1048-byte record from memory in one write. The server does the same, "
                  "after its log line; its log is buffered and written once before each "
                  "transfer. A reply of more than 63448 bytes leaves the server as several "
                  "transfers of at most 63448 bytes (the device link's chunk), where the raw "
                  "responder makes one write; the server reads such a reply from the file in "
                  "blocks of 17 × 63448 bytes (a MiB and some), where the raw responder reads it whole. Both ask "
                  "for a send queue of 1 MiB on their socket (the kernel grants at most "
                  "net.core.wmem_max).");
    if (!md.flush()) fail("cannot write " + path);
    progress("wrote " + path);
}

void write_plot_data() {
    std::string path = opt.work + "/throughput.dat";
    std::ofstream dat(path);
    dat << "# request_bytes server_MBps raw_MBps label\n";
    // Two passes over the same points put the sequential ones in the first data set and the random
    // ones in the second, however the cases mixed them.
    for (bool random : {false, true}) {
        for (const plot_point& p : plot_points)
            if (p.random == random)
                dat << p.size << ' ' << format(p.server_mbs, 1) << ' ' << format(p.raw_mbs, 1)
                    << " \"" << size_label(p.size) << "\"\n";
        dat << "\n\n"; // gnuplot: index 0 sequential, index 1 random
    }
}

} // namespace bench
