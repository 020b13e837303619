// SPDX-License-Identifier: MIT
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
#include "bench.h"
#include "bench_cases.h"
#include "bench_link.h"
#include "bench_proc.h"
#include "bench_report.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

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

} // namespace bench

using namespace bench;

namespace {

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
