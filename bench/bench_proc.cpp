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
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

void pin_cpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    int cpus[2];
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(cpus[0], &mine);
    if (sched_setaffinity(0, sizeof mine, &mine) == 0) peer_cpu = cpus[1];
}

peer spawn_peer(const std::vector<std::string>& argv, const std::string& socket_path, int listen_fd,
                int log_fd) {
    std::string link = "unix:" + socket_path;
    pid_t pid = fork();
    if (pid == 0) {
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
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "bench: cannot run %s\n", args[0]);
        _exit(127);
    }
    peer p;
    if (pid < 0) {
        std::fprintf(stderr, "bench: fork failed\n");
        return p;
    }
    running.push_back(pid);
    p.fd = accept_peer(listen_fd, CONNECT_TIMEOUT_MS);
    if (p.fd < 0) {
        std::fprintf(stderr, "bench: %s did not connect\n", argv[0].c_str());
        kill(pid, SIGKILL);
        reap(pid, STOP_WAIT_MS);
        forget(pid);
        return p;
    }
    p.pid = pid;
    return p;
}

void stop_peer(peer& p) {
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
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // After the command name: field 3 (state) onwards; utime and stime are
    // fields 14 and 15.
    std::istringstream fields(text.substr(close_paren + 1));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14) ticks += std::strtod(field.c_str(), nullptr);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_sched_ms(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    if (!(schedstat >> ns)) return -1;
    return ns / 1e6;
}
