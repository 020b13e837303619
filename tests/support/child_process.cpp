// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// argv[0] as execve needs it: a path, found on PATH when it has no '/'.
std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// One standard stream of the child: the descriptor it gets (-1: it starts
// with the stream closed) and the end that the parent reads (-1: none).
struct StreamEnds {
    int child = -1;
    int reader = -1;
    void close() {
        if (child >= 0) ::close(child);
        if (reader >= 0) ::close(reader);
        child = reader = -1;
    }
};

testing::AssertionResult open_stream(ChildOutput how, const std::string& file, StreamEnds& ends) {
    if (how == ChildOutput::closed) return testing::AssertionSuccess();
    if (how == ChildOutput::file) {
        ends.child = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (ends.child < 0)
            return testing::AssertionFailure() << file << ": " << std::strerror(errno);
        return testing::AssertionSuccess();
    }
    if (how == ChildOutput::terminal) {
        ends.reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name =
            ends.reader >= 0 && grantpt(ends.reader) == 0 && unlockpt(ends.reader) == 0
                ? ptsname(ends.reader)
                : nullptr;
        if (name != nullptr) ends.child = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ends.child >= 0) return testing::AssertionSuccess();
        int error = errno;
        ends.close();
        return testing::AssertionFailure() << "pseudo-terminal: " << std::strerror(error);
    }
    int ends_of_pipe[2];
    if (pipe2(ends_of_pipe, O_CLOEXEC) != 0)
        return testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    ends.child = ends_of_pipe[1];
    if (how == ChildOutput::captured)
        ends.reader = ends_of_pipe[0];
    else
        ::close(ends_of_pipe[0]); // reader_gone: no process will ever read it
    return testing::AssertionSuccess();
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return EXIT_TIMED_OUT;
}

} // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill();
        wait_exit(10000);
    }
    finish_reading();
}

testing::AssertionResult ChildProcess::start(const Launch& launch, const ChildStreams& streams) {
    if (launch.argv.empty()) return testing::AssertionFailure() << "no command to run";
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> args = launch.argv;
    args[0] = resolve_program(args[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool changed = false;
        for (const auto& change : launch.env)
            if (entry.compare(0, change.first.size() + 1, change.first + "=") == 0) changed = true;
        if (!changed) env.push_back(entry);
    }
    for (const auto& change : launch.env)
        if (change.second) env.push_back(change.first + "=" + *change.second);
    std::vector<char*> argv_c, env_c;
    for (std::string& a : args)
        argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (std::string& e : env)
        env_c.push_back(e.data());
    env_c.push_back(nullptr);

    StreamEnds out, err;
    testing::AssertionResult opened = open_stream(streams.out, streams.file, out);
    if (opened && streams.out == ChildOutput::file && streams.err == ChildOutput::file) {
        err.child = fcntl(out.child, F_DUPFD_CLOEXEC, 0);
        if (err.child < 0) opened = testing::AssertionFailure() << "dup: " << std::strerror(errno);
    } else if (opened) {
        opened = open_stream(streams.err, streams.file, err);
    }
    if (!opened) {
        out.close();
        err.close();
        return opened;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();
    rlimit size_limit{};
    size_limit.rlim_cur = size_limit.rlim_max = static_cast<rlim_t>(streams.file_size_limit);

    pid_ = fork();
    if (pid_ == 0) {
        // The server must meet SIGPIPE and SIGXFSZ as a real run would: not
        // ignored.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (out.child >= 0)
            dup2(out.child, 1);
        else
            close(1);
        if (err.child >= 0)
            dup2(err.child, 2);
        else
            close(2);
        if (streams.file_size_limit > 0) setrlimit(RLIMIT_FSIZE, &size_limit);
        if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
        execve(argv_c[0], argv_c.data(), env_c.data());
        _exit(127);
    }
    if (out.child >= 0) close(out.child);
    if (err.child >= 0) close(err.child);
    if (null_fd >= 0) close(null_fd);
    if (pid_ < 0) {
        if (out.reader >= 0) close(out.reader);
        if (err.reader >= 0) close(err.reader);
        return testing::AssertionFailure() << "fork failed: " << std::strerror(errno);
    }
    out_fd_ = out.reader;
    err_fd_ = err.reader;
    if (out_fd_ >= 0) fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    if (err_fd_ >= 0) fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    reader_ = std::thread([this] { read_pipes(); });
    return testing::AssertionSuccess();
}

// Collects both outputs until both close, or until the process has ended and
// nothing more is readable (a helper process that inherited the pipes, such
// as a compatibility layer's daemon, may keep them open).
void ChildProcess::read_pipes() {
    int fds[2] = {out_fd_, err_fd_};
    std::string* sinks[2] = {&out_, &err_};
    for (;;) {
        pollfd polled[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                polled[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        if (count == 0) break;
        // Whether the process had ended before this poll began: only then
        // has everything it wrote been in the pipes while poll looked, so
        // that a quiet poll means all of it has been read. (A process that
        // writes and ends just after a quiet poll would otherwise lose that
        // output, now and then under load.)
        bool ended_before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_before = status_.has_value();
        }
        int ready = ::poll(polled, static_cast<nfds_t>(count), 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (ended_before) break;
            continue;
        }
        for (int k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            int i = which[k];
            char buffer[65536];
            ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (got <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void ChildProcess::finish_reading() {
    if (reader_.joinable()) reader_.join();
}

bool ChildProcess::running() {
    return pid_ > 0 && !poll_exit();
}

std::optional<int> ChildProcess::poll_exit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode_status(status);
    return status_;
}

int ChildProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return EXIT_TIMED_OUT;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!poll_exit()) {
        if (Clock::now() >= deadline) {
            kill();
            int status = 0;
            waitpid(pid_, &status, 0);
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = EXIT_TIMED_OUT;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finish_reading();
    return *status_;
}

void ChildProcess::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::string ChildProcess::out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

} // namespace e2e
