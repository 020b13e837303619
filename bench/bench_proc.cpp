// SPDX-License-Identifier: MIT
#include "bench_proc.h"

#include "bench_link.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Starts the programs under test, waits for them to connect, stops them, and reads their memory
// and CPU use from /proc. pin_cpus has to run before the first spawn_peer, because each child
// takes its CPU from peer_cpu. A started child stays in the running list until it is stopped or
// its start has failed, so that kill_all_peers can end it when the run fails. The /proc readers
// need a process that has not been reaped yet.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int STOP_WAIT_MS = 5000;

std::vector<pid_t> running; // peers not yet reaped
int peer_cpu = -1;          // where peers run, when pinned

void forget(pid_t pid) {
    for (size_t i = 0; i < running.size(); ++i)
        if (running[i] == pid) running.erase(running.begin() + static_cast<long>(i));
}

// Waits up to timeout_ms for pid to end; true when it was reaped.
bool reap(pid_t pid, int timeout_ms) {
    // Polls every 10 ms, so a peer that ends early is noticed early; a limit of 5000 ms means 501
    // tries.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

namespace {

// Idle ticks per CPU so far, from /proc/stat (idle + iowait).
std::vector<double> idle_ticks() {
    std::vector<double> idle(CPU_SETSIZE, 0);
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        // The line of totals has a space after "cpu", while "cpu3" has its number there; only the
        // numbered lines are kept.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        double user, nice, system, idle_now, iowait;
        if (fields >> cpu >> user >> nice >> system >> idle_now >> iowait && cpu >= 0 &&
            cpu < CPU_SETSIZE)
            idle[cpu] = idle_now + iowait;
    }
    return idle;
}

} // namespace

void pin_cpus() {
    cpu_set_t allowed;
    // With a single usable CPU nothing is pinned, and peer_cpu stays -1.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    // The two CPUs that were idlest over a short look: on a shared machine
    // the others are busy with someone else's work.
    std::vector<double> before = idle_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> after = idle_ticks();
    int cpus[2] = {-1, -1};
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        double idle = after[cpu] - before[cpu];
        // Keeps the two largest gains in one pass. For gains of 5, 20 and 12 on CPUs 0, 1 and 2,
        // the pair goes from {0, -1} to {1, 0} to {1, 2}.
        if (cpus[0] < 0 || idle > after[cpus[0]] - before[cpus[0]]) {
            cpus[1] = cpus[0];
            cpus[0] = cpu;
        } else if (cpus[1] < 0 || idle > after[cpus[1]] - before[cpus[1]]) {
            cpus[1] = cpu;
        }
    }
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(cpus[0], &mine);
    // The bench takes the idlest CPU and the peers the next; if the bench cannot be pinned, the
    // peers are not either.
    if (sched_setaffinity(0, sizeof mine, &mine) == 0) peer_cpu = cpus[1];
}

int pinned_peer_cpu() {
    return peer_cpu;
}

// p.pid is set only after the connection is made, so callers can tell a failed start by the pid
// alone.
peer spawn_peer(const std::vector<std::string>& argv, const std::string& socket_path, int listen_fd,
                int log_fd) {
    std::string link = "unix:" + socket_path;
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the bench's one-CPU mask and would otherwise compete with it for that
        // CPU.
        if (peer_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(peer_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        setenv("IVADI_LINK", link.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the list by this null. The pointers refer to argv's own strings,
        // which stay in place until the program is replaced.
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "bench: cannot run %s\n", args[0]);
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // bench.
        _exit(127);
    }
    peer p;
    if (pid < 0) {
        std::fprintf(stderr, "bench: fork failed\n");
        return p;
    }
    running.push_back(pid);
    // In short waits, so that a program that ends at once is reported at once.
    int status = 0;
    // Up to 100 waits of 100 ms make the 10 s limit.
    for (int waited = 0; p.fd < 0 && waited < CONNECT_TIMEOUT_MS; waited += 100) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "bench: %s ended (status %d) without connecting\n",
                         argv[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            forget(pid);
            return p;
        }
        p.fd = accept_peer(listen_fd, 100);
    }
    if (p.fd < 0) {
        std::fprintf(stderr, "bench: %s did not connect within %d ms\n", argv[0].c_str(),
                     CONNECT_TIMEOUT_MS);
        kill(pid, SIGKILL);
        reap(pid, STOP_WAIT_MS);
        forget(pid);
        return p;
    }
    p.pid = pid;
    return p;
}

void stop_peer(peer& p) {
    // Closing the link comes first, so that the peer sees the end of the stream and can exit by
    // itself; SIGKILL follows only after about 5 s.
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    if (p.pid <= 0) return;
    if (!reap(p.pid, STOP_WAIT_MS)) {
        kill(p.pid, SIGKILL);
        reap(p.pid, STOP_WAIT_MS);
    }
    forget(p.pid);
    p.pid = -1;
}

void kill_all_peers() {
    for (pid_t pid : running) {
        kill(pid, SIGKILL);
        reap(pid, STOP_WAIT_MS);
    }
    running.clear();
}

long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double cpu_stat_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and parentheses, so the last ')' is the one that
    // ends it.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // After the command name: field 3 (state) onwards; utime and stime are
    // fields 14 and 15.
    std::istringstream fields(text.substr(close_paren + 1));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14) ticks += std::strtod(field.c_str(), nullptr);
    // At 100 ticks per second, a utime of 3 and an stime of 2 give 5 * 1000 / 100 = 50 ms.
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_sched_ms(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    // The first number is the time spent on a CPU in nanoseconds: 2500000 becomes 2.5 ms.
    double ns = -1;
    if (!(schedstat >> ns)) return -1;
    return ns / 1e6;
}
