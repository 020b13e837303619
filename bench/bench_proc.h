// SPDX-License-Identifier: MIT
// The programs under test as child processes of the bench, and what /proc
// tells about them.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct peer {
    pid_t pid = -1;
    int fd = -1; // the link, as the bench accepted it
};

// Pins the bench to one CPU and the peers it starts to another, so that
// every peer meets the same placement (the cost of a cross-core wakeup
// varies much from one pair of cores to another). No-op with one CPU.
void pin_cpus();
// The CPU the peers run on; -1 when not pinned.
int pinned_peer_cpu();

// Starts program with IVADI_LINK=unix:socket_path, its stdout and stderr
// going to log_fd, and accepts its connection on listen_fd. A peer with
// pid -1 after a message when it did not connect.
peer spawn_peer(const std::vector<std::string>& argv, const std::string& socket_path, int listen_fd,
                int log_fd);

// Closes the link (the peer then ends itself) and reaps the peer; one that
// has not ended after a few seconds is killed.
void stop_peer(peer& p);

// Kills every peer still running; for a run that fails part way.
void kill_all_peers();

// Peak resident memory (VmHWM) in KiB; -1 when it cannot be read.
long peak_memory_kib(pid_t pid);

// CPU time used so far: utime+stime from /proc/PID/stat, in ms.
double cpu_stat_ms(pid_t pid);
// CPU time used so far from the scheduler's count (/proc/PID/schedstat), in
// ms with ns resolution; -1 when the kernel does not keep it.
double cpu_sched_ms(pid_t pid);
