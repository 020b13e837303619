/*
 * Runs the server as a child process for a test, gives it a link and plays the client's end of
 * that link. ChildProcess forks the command, and a reader thread gathers both outputs into strings
 * under a mutex shared with the methods that wait. ServerHarness readies its end of the link
 * before the launch, passes the address in IVADI_LINK, then waits for the connection or the first
 * answered probe. After that send and receive move raw bytes, and a failed transfer blocks the
 * later ones. The outputs are complete only after wait_exit, which joins the reader. Free helpers
 * build the expected wire bytes, and TempTree holds the files.
 */
#include "server_harness.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

#ifndef IVADI_SERVE_PATH
#error "IVADI_SERVE_PATH must name the built server executable"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// There is no quoting, so a word cannot contain a blank; runs of blanks give no empty words.
std::vector<std::string> split_blanks(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// argv[0] as execve needs it: a path, found on PATH when it has no '/'.
std::string resolve_program(const std::string& name) {
    // A relative path with a '/' is resolved by execve after the child's chdir, so it counts from
    // the launch's cwd, not the test's.
    if (name.find('/') != std::string::npos) return name;
    for (const std::string& dir : split_blanks([] {
             // The PATH searched is the test's own, not one changed through launch.env. Colons
             // become blanks for split_blanks: "/usr/bin:/bin" gives two directories, and empty
             // elements vanish.
             std::string path = env_or("PATH", "/usr/bin:/bin");
             for (char& c : path)
                 if (c == ':') c = ' ';
             return path;
         }())) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Nothing found: the name goes to execve as it is, and a failure there shows as exit status
    // 127.
    return name;
}

// Follows the shell's convention: a normal exit with 1 gives 1, an end by SIGTERM (15) gives 128 +
// 15 = 143.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return EXIT_TIMED_OUT;
}

std::string hex_byte(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

} // namespace

// --- The environment's choices ---

std::vector<std::string> server_command() {
    // The variable may hold a whole command line, such as a wrapper with arguments before the
    // server; without it the command is the built executable alone.
    std::vector<std::string> words = split_blanks(env_or("IVADI_TEST_SERVER", ""));
    if (words.empty()) words.push_back(IVADI_SERVE_PATH);
    return words;
}

bool foreign_server() {
    return !env_or("IVADI_TEST_SERVER", "").empty();
}

// Only the exact value "tcp" changes the kind; anything else means the unix socket.
LinkKind default_link_kind() {
    return env_or("IVADI_TEST_LINK", "unix") == "tcp" ? LinkKind::tcp : LinkKind::unix_socket;
}

bool crlf_logs() {
    return env_or("IVADI_TEST_CRLF", "0") == "1";
}

// --- ChildProcess ---

ChildProcess::~ChildProcess() {
    // A child still running is killed and reaped first, because its open pipes could keep the
    // reader going. The join after that is needed even when poll_exit already took the status:
    // destroying a joinable std::thread ends the test program.
    if (pid_ > 0 && !status_) {
        kill();
        wait_exit(10000);
    }
    finish_reading();
}

// Success means only that the fork worked. A chdir or execve that fails in the child shows later,
// as status 126 or 127.
testing::AssertionResult ChildProcess::start(const Launch& launch) {
    if (launch.argv.empty()) return testing::AssertionFailure() << "no command to run";
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> args = launch.argv;
    args[0] = resolve_program(args[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool changed = false;
        // The '=' is part of the comparison, so a change to "PATH" drops "PATH=..." but leaves
        // "PATHX=..." alone.
        for (const auto& change : launch.env)
            if (entry.compare(0, change.first.size() + 1, change.first + "=") == 0) changed = true;
        if (!changed) env.push_back(entry);
    }
    // A change without a value only removes the variable; one with a value is added here after the
    // inherited entry was left out.
    for (const auto& change : launch.env)
        if (change.second) env.push_back(change.first + "=" + *change.second);
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until execve.
    std::vector<char*> argv_c, env_c;
    for (std::string& a : args)
        argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (std::string& e : env)
        env_c.push_back(e.data());
    env_c.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends from passing through execve, here and in other
    // children started meanwhile. The copies that dup2 makes as 1 and 2 do not carry the flag and
    // survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return testing::AssertionFailure() << "pipe failed";
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return testing::AssertionFailure() << "pipe failed";
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();

    pid_ = fork();
    if (pid_ == 0) {
        // The server must meet SIGPIPE as a real run would: not ignored.
        signal(SIGPIPE, SIG_DFL);
        // The signal mask is inherited through execve, so a signal blocked in the test would stay
        // blocked in the server.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // _exit, not exit: the child must not run the test program's exit handlers or flush its
        // copy of the stdio buffers.
        if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
        execve(argv_c[0], argv_c.data(), env_c.data());
        _exit(127);
    }
    // The parent's write ends must go, or the reader would never see the end of either output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (null_fd >= 0) close(null_fd);
    if (pid_ < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return testing::AssertionFailure() << "fork failed: " << std::strerror(errno);
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // With non-blocking reads, a readiness that turns out to be empty gives EAGAIN, which
    // read_pipes skips, instead of stalling the other stream.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    // The thread starts last because it takes out_fd_ and err_fd_ as its first step.
    reader_ = std::thread([this] { read_pipes(); });
    return testing::AssertionSuccess();
}

// Collects both outputs until both close, or until the process has ended and
// nothing more is readable (a helper process that inherited the pipes, such
// as a compatibility layer's daemon, may keep them open).
void ChildProcess::read_pipes() {
    // Index 0 is standard output and 1 standard error in both arrays; a descriptor of -1 marks a
    // stream that has closed.
    int fds[2] = {out_fd_, err_fd_};
    std::string* sinks[2] = {&out_, &err_};
    for (;;) {
        // polled holds only the open streams, and which maps back to the stream. With standard
        // output closed, polled[0] is standard error and which[0] is 1.
        pollfd polled[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                polled[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        if (count == 0) break;
        // The 50 ms limit makes the loop look at status_ regularly even when a pipe stays open and
        // silent.
        int ready = ::poll(polled, static_cast<nfds_t>(count), 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_) break; // ended, and everything it wrote has been read
            continue;
        }
        for (int k = 0; k < count; ++k) {
            // A hang-up also sets revents. Data still in the pipe is read before read returns 0,
            // so a child's last output is kept.
            if (polled[k].revents == 0) continue;
            int i = which[k];
            char buffer[65536];
            ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The lock is taken only after the read, so that out() and err() are held up just for
            // the append.
            std::lock_guard<std::mutex> lock(mutex_);
            // Zero is the end of the stream; an error other than the two above closes the stream
            // in the same way.
            if (got <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    // Lets wait_for_out give up at once when the text it wants can no longer come.
    reading_done_ = true;
    changed_.notify_all();
}

// Calling it again, or without a started thread, does nothing. The caller must not hold mutex_,
// since the reader needs it to finish.
void ChildProcess::finish_reading() {
    if (reader_.joinable()) reader_.join();
}

bool ChildProcess::running() {
    return pid_ > 0 && !poll_exit();
}

// waitpid gives a child's status only once, so it is stored, and later calls return the stored
// value. While the child runs, WNOHANG makes waitpid return 0 and the result stays empty. The
// stored status is also what lets read_pipes stop on a pipe that never closes.
std::optional<int> ChildProcess::poll_exit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode_status(status);
    return status_;
}

// Polls every 5 ms and joins the reader before returning. A child that overruns the limit is
// killed and reported as EXIT_TIMED_OUT, not as the 137 that decode_status would give for SIGKILL.
int ChildProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return EXIT_TIMED_OUT;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!poll_exit()) {
        if (Clock::now() >= deadline) {
            kill();
            int status = 0;
            waitpid(pid_, &status, 0);
            // This lock must be released before finish_reading below, as the reader takes the same
            // mutex; the break leaves its scope.
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = EXIT_TIMED_OUT;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finish_reading();
    return *status_;
}

// Once the child is reaped its pid may belong to another process, so a known status stops the
// signal.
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

// Searches all output so far, including text from before the call. The second search tells a found
// needle from a wait that ended because the outputs closed.
bool ChildProcess::wait_for_out(const std::string& needle, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return out_.find(needle) != std::string::npos || reading_done_;
    }) && out_.find(needle) != std::string::npos;
}

// --- ServerHarness ---

ServerHarness::ServerHarness() {
    // A failure leaves socket_dir_ empty, which start reports.
    char dir[] = "/tmp/ivadi-link-XXXXXX";
    if (mkdtemp(dir) != nullptr) socket_dir_ = dir;
}

ServerHarness::~ServerHarness() {
    link_.close();
    if (process_.pid() > 0 && process_.running()) {
        process_.kill();
        process_.wait_exit();
    }
    // The directory goes only after the process has ended; the error_code keeps remove_all from
    // throwing in a destructor.
    std::error_code ignored;
    if (!socket_dir_.empty()) std::filesystem::remove_all(socket_dir_, ignored);
}

// Kept as well as applied, because start puts a new connection in link_ and sets the timeout on it
// again.
void ServerHarness::set_transfer_timeout_ms(int ms) {
    transfer_timeout_ms_ = ms;
    link_.set_timeout_ms(ms);
}

testing::AssertionResult ServerHarness::start(const Options& options) {
    if (socket_dir_.empty()) return testing::AssertionFailure() << "no temporary directory";
    ChildProcess::Launch launch;
    launch.argv = server_command();
    launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
    launch.cwd = options.cwd;

    // The listener is ready before the process starts, so a server that connects at once is not
    // refused.
    client_link::Listener listener;
    // With a setting of the test's own, or none at all, no link is made here: the test gets a
    // process but no connection.
    if (options.ivadi_link || options.no_link) {
        link_setting_ = options.ivadi_link.value_or("");
    } else if (options.link == LinkKind::tty) {
        testing::AssertionResult pty = open_pty();
        if (!pty) return pty;
    } else {
        client_link::LinkAddress address;
        if (options.link == LinkKind::unix_socket) {
            address.kind = client_link::LinkKind::unix_socket;
            address.path = socket_dir_ + "/link";
        } else {
            address.kind = client_link::LinkKind::tcp;
            address.host = "127.0.0.1";
        }
        client_link::Status listening = listener.listen_on(address);
        if (!listening) return testing::AssertionFailure() << listening.error;
        // Formatted from the listener's address, not the requested one, for which no TCP port was
        // chosen above.
        link_setting_ = client_link::format_link_address(listener.address());
    }
    // An empty optional removes IVADI_LINK from the child even if the test's environment has it.
    // When both options are given, ivadi_link wins over no_link.
    launch.env.push_back({"IVADI_LINK", options.ivadi_link || !options.no_link
                                            ? std::optional<std::string>(link_setting_)
                                            : std::nullopt});
    testing::AssertionResult started = process_.start(launch);
    if (!started || options.ivadi_link || options.no_link) return started;
    if (options.link == LinkKind::tty) {
        link_ = client_link::Connection(pty_master_, false);
        pty_master_ = -1;
        link_.set_timeout_ms(transfer_timeout_ms_);
        startup_probes_ = sync_tty();
        if (startup_probes_ == 0)
            return testing::AssertionFailure() << "the tty link never answered";
        return testing::AssertionSuccess();
    }
    return accept_connection(listener, options.connect_timeout_ms);
}

testing::AssertionResult ServerHarness::accept_connection(client_link::Listener& listener,
                                                          int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Accepting in slices of 50 ms lets a server that died early be reported soon, not after
        // the whole timeout.
        client_link::Status accepted = listener.accept_one(50, link_);
        if (accepted) break;
        if (std::optional<int> status = process_.poll_exit()) {
            // Joins the reader, so the log and errors quoted below are complete.
            process_.wait_exit();
            return testing::AssertionFailure()
                   << "the server ended with status " << *status
                   << " before connecting; its log: " << printable(log())
                   << " stderr: " << printable(errors());
        }
        if (Clock::now() >= deadline)
            return testing::AssertionFailure() << "the server did not connect to " << link_setting_
                                               << " within " << timeout_ms << " ms";
    }
    link_.set_timeout_ms(transfer_timeout_ms_);
    return testing::AssertionSuccess();
}

testing::AssertionResult ServerHarness::open_pty() {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return testing::AssertionFailure() << "posix_openpt: " << std::strerror(errno);
    // If the server inherited the master, closing link_ would not hang up the line, since a copy
    // would remain open.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    char name[128];
    // The other side can be opened only after grantpt and unlockpt; its name becomes the setting,
    // such as "tty:/dev/pts/3".
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return testing::AssertionFailure() << "cannot set up the pty: " << std::strerror(errno);
    }
    pty_master_ = master;
    link_setting_ = std::string("tty:") + name;
    return testing::AssertionSuccess();
}

int ServerHarness::sync_tty() {
    // Bytes written before the server has made the line raw and flushed it
    // are dropped by that flush, so probe until one is answered; the count
    // of answered probes tells the test how the log begins.
    auto deadline = Clock::now() + std::chrono::milliseconds(10000);
    // The line starts canonical; the server makes it raw just before its flush.
    termios tio{};
    // On the master, tcgetattr shows the settings the server makes on its side, so the loss of
    // ICANON marks the change to raw.
    while (tcgetattr(link_.fd(), &tio) == 0 && (tio.c_lflag & ICANON) != 0 &&
           Clock::now() < deadline && process_.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int answered = 0;
    // Sends one probe per round until an answer comes, then keeps reading until 500 ms pass in
    // silence. Late answers to earlier probes are thus counted here and do not turn up in the
    // test's first receive: two probes sent and both answered late give 2.
    while (answered == 0 && Clock::now() < deadline) {
        const uint8_t ready = CMD_READY;
        if (!link_.write_exact(&ready, 1)) break;
        uint8_t byte = 0;
        while (link_.wait_for_byte(answered == 0 ? 300 : 500, byte) ==
               client_link::Connection::Wait::byte) {
            if (byte != ANS_READY) {
                ADD_FAILURE() << "unexpected byte " << hex_byte(byte) << " while syncing the tty";
                return answered;
            }
            ++answered;
        }
    }
    if (answered == 0) ADD_FAILURE() << "the server answered no probe on " << link_setting_;
    return answered;
}

// After a failed transfer this returns silently, as the failure is already recorded; receive
// records one each time, because its caller gets no data.
void ServerHarness::send(const void* data, size_t count) {
    if (broken_) return;
    client_link::Status sent = link_.write_exact(data, count);
    if (!sent) {
        broken_ = true;
        ADD_FAILURE() << "sending " << count << " bytes: " << sent.error;
    }
}

void ServerHarness::send(const Bytes& data) {
    send(data.data(), data.size());
}

// Gives exactly count bytes or, on failure, an empty result, so callers check for empty before
// indexing.
Bytes ServerHarness::receive(size_t count) {
    if (broken_) {
        ADD_FAILURE() << "receive(" << count << ") skipped: an earlier transfer failed";
        return {};
    }
    Bytes data(count);
    client_link::Status received = link_.read_exact(data.data(), count);
    if (!received) {
        broken_ = true;
        ADD_FAILURE() << "receiving " << count << " bytes: " << received.error;
        return {};
    }
    return data;
}

// Only silence on an open link succeeds. A byte that does arrive is consumed.
testing::AssertionResult ServerHarness::no_byte_within(int quiet_ms) {
    uint8_t byte = 0;
    switch (link_.wait_for_byte(quiet_ms, byte)) {
    case client_link::Connection::Wait::quiet:
        return testing::AssertionSuccess();
    case client_link::Connection::Wait::byte:
        return testing::AssertionFailure() << "the server sent byte " << hex_byte(byte);
    case client_link::Connection::Wait::closed:
        return testing::AssertionFailure() << "the server closed the link";
    default:
        return testing::AssertionFailure() << "the link failed";
    }
}

// A byte before the close is a failure, so the test must first receive every reply it expects.
testing::AssertionResult ServerHarness::link_closes(int timeout_ms) {
    uint8_t byte = 0;
    switch (link_.wait_for_byte(timeout_ms, byte)) {
    case client_link::Connection::Wait::closed:
        return testing::AssertionSuccess();
    case client_link::Connection::Wait::byte:
        return testing::AssertionFailure() << "the server sent byte " << hex_byte(byte);
    case client_link::Connection::Wait::quiet:
        return testing::AssertionFailure() << "the link stayed open for " << timeout_ms << " ms";
    default:
        return testing::AssertionFailure() << "the link failed";
    }
}

// A surplus byte from an earlier reply would be read here in place of the answer, which is how a
// lost step shows. Each call also leaves a ready line in the server's log that the expected text
// must count.
testing::AssertionResult ServerHarness::in_step() {
    send({CMD_READY});
    Bytes reply = receive(1);
    if (reply == Bytes{ANS_READY}) return testing::AssertionSuccess();
    if (reply.empty()) return testing::AssertionFailure() << "no reply to CMD_READY";
    return testing::AssertionFailure()
           << "CMD_READY was answered with " << hex_byte(reply[0]) << ", not 25";
}

void ServerHarness::close_link() {
    link_.close();
}

int ServerHarness::wait_exit(int timeout_ms) {
    return process_.wait_exit(timeout_ms);
}

namespace {
// The console's "\r\n" as "\n" under IVADI_TEST_CRLF=1.
std::string without_crlf(const std::string& text) {
    // Drops a '\r' only right before '\n', so the lone '\r' that ends a read line stays:
    // "a\r\nb\rc" becomes "a\nb\rc".
    if (!crlf_logs()) return text;
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
    return plain;
}
} // namespace

std::string ServerHarness::log() {
    return without_crlf(process_.out());
}

std::string ServerHarness::banner() {
    std::string text = log();
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Without a complete first line the result is empty; "banner\nx\n" gives "x\n".
std::string ServerHarness::log_after_banner() {
    std::string text = log();
    size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

std::string ServerHarness::errors() {
    return without_crlf(process_.err());
}

// --- Wire helpers ---

Bytes bytes(std::initializer_list<uint8_t> values) {
    return Bytes(values);
}

// Short text is padded with zeros. Text of size bytes or more fills the field and leaves no
// terminating zero.
Bytes field(const std::string& text, size_t size) {
    Bytes data(size, 0);
    std::memcpy(data.data(), text.data(), std::min(text.size(), size));
    return data;
}

Bytes open_path_command(const std::string& path) {
    Bytes data{CMD_OPEN_PATH};
    Bytes path_field = field(path, PATH_FIELD_SIZE);
    data.insert(data.end(), path_field.begin(), path_field.end());
    return data;
}

Bytes serve_file_command(const std::string& name) {
    Bytes data{CMD_SERVE_FILE};
    Bytes name_field = field(name, NAME_FIELD_SIZE);
    data.insert(data.end(), name_field.begin(), name_field.end());
    return data;
}

// Offset first, then size, both little-endian: request(65536, 10) is 00 00 01 00 0A 00 00 00.
Bytes request(uint32_t offset, uint32_t size) {
    Bytes data(sizeof(read_request));
    put_le32(data.data(), offset);
    put_le32(data.data() + 4, size);
    return data;
}

// All bytes start as zero, so comparing whole records also checks the padding after the path. The
// flag takes four bytes, as 0 or 1.
Bytes entry_record(const std::string& path, int32_t size, bool is_dir) {
    Bytes data(sizeof(file_entry), 0);
    std::memcpy(data.data(), path.data(), std::min(path.size(), ENTRY_PATH_SIZE));
    put_le32(data.data() + offsetof(file_entry, size), static_cast<uint32_t>(size));
    put_le32(data.data() + offsetof(file_entry, is_dir), is_dir ? 1 : 0);
    return data;
}

Bytes zero_record() {
    return Bytes(sizeof(file_entry), 0);
}

// The length is bounded because a path that fills its field has no terminating zero.
std::string record_path(const Bytes& record) {
    const char* text = reinterpret_cast<const char*>(record.data());
    return std::string(text, strnlen(text, std::min(record.size(), ENTRY_PATH_SIZE)));
}

// Escapes quotes and backslashes too, so the shown text is unambiguous; a tab appears as \x09.
std::string printable(const std::string& text) {
    std::string shown = "\"";
    for (unsigned char c : text) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\\' || c == '"')
            shown += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7F)
            shown += "\\x" + hex_byte(c);
        else
            shown += static_cast<char>(c);
    }
    return shown + "\"";
}

// --- TempTree ---

TempTree::TempTree() {
    char dir[] = "/tmp/ivadi-e2e-XXXXXX";
    if (mkdtemp(dir) != nullptr) root_ = dir;
    EXPECT_FALSE(root_.empty()) << "cannot create a temporary directory";
}

TempTree::~TempTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// Joined without normalising: path("d/") keeps its trailing slash, which the path form tests
// depend on.
std::string TempTree::path(const std::string& relative) const {
    return root_ + "/" + relative;
}

// Replaces an existing file, but the directory must already be there, so make_dir comes first.
void TempTree::write_file(const std::string& relative, const std::string& content) {
    std::ofstream out(path(relative), std::ios::binary);
    out << content;
    EXPECT_TRUE(out.good()) << "cannot write " << path(relative);
}

void TempTree::write_file(const std::string& relative, const Bytes& content) {
    write_file(relative, std::string(content.begin(), content.end()));
}

// Makes one level only, and a directory that already exists counts as a failure.
void TempTree::make_dir(const std::string& relative) {
    EXPECT_EQ(mkdir(path(relative).c_str(), 0755), 0) << "cannot create " << path(relative);
}

// Follows symbolic links and gives 0 when the query fails; the size is narrowed to the 32 bits a
// record holds.
int32_t TempTree::stat_size(const std::string& relative) const {
    struct stat st;
    if (stat(path(relative).c_str(), &st) != 0) return 0;
    return static_cast<int32_t>(st.st_size);
}

// The same size and seed give the same bytes, and a longer pattern begins with the shorter one.
// The shifts would keep a zero state at zero, so the + 1 makes seed 0 start from 1.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes data(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

} // namespace e2e
