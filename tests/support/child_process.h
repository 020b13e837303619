// SPDX-License-Identifier: MIT
// A child process whose outputs are captured, closed or sent elsewhere, for
// tests that run a program.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// Exit status as a shell shows it (exit(-1) gives 255); 128 + N for a death by
// signal N; -1 when the process did not end within the timeout (it is then
// killed).
constexpr int EXIT_TIMED_OUT = -1;

// Where standard output or standard error goes.
enum class ChildOutput {
    captured,    // a pipe that out() or err() gives
    closed,      // the child starts with the descriptor closed
    reader_gone, // a pipe whose read end is closed before the child starts
    file,        // ChildStreams::file, truncated first; when both streams
                 // go there they share one open file, as a journal's socket
    terminal,    // a pseudo-terminal of its own, in its default modes, whose
                 // screen's bytes out() or err() gives
};
struct ChildStreams {
    ChildOutput out = ChildOutput::captured;
    ChildOutput err = ChildOutput::captured;
    std::string file;         // for ChildOutput::file
    long file_size_limit = 0; // when > 0, the child's RLIMIT_FSIZE in bytes
};

class ChildProcess {
  public:
    struct Launch {
        std::vector<std::string> argv; // argv[0] is looked up on PATH
        std::string cwd;               // empty: the test's own
        // Environment changes: a value sets the variable, nullopt removes it.
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };

    ChildProcess() = default;
    // Kills the process if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Spawns with standard input from /dev/null and the outputs as streams
    // says.
    testing::AssertionResult start(const Launch& launch,
                                   const ChildStreams& streams = ChildStreams());
    bool running();
    // The status if the process has ended, without waiting.
    std::optional<int> poll_exit();
    // Waits for the end; after timeout_ms kills it and gives EXIT_TIMED_OUT.
    int wait_exit(int timeout_ms = 10000);
    // Sends SIGKILL to this process only.
    void kill();
    pid_t pid() const { return pid_; }

    // Output captured so far (all of it once wait_exit has returned); empty
    // for a stream that is not captured.
    std::string out();
    std::string err();

  private:
    void read_pipes();
    void finish_reading();

    pid_t pid_ = -1;
    std::optional<int> status_;
    int out_fd_ = -1, err_fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string out_, err_;
};

} // namespace e2e
