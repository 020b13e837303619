// End-to-end harness: runs the real server executable as a child process,
// plays the client device at the other end of its link, and captures its
// standard output (the log) and standard error.
//
// Typical use in a test:
//
//     ServerHarness server;
//     ASSERT_TRUE(server.start());            // spawn, accept its connection
//     server.send({CMD_READY});
//     EXPECT_EQ(server.receive(1), bytes({ANS_READY}));
//     server.close_link();                    // the server then exits 255
//     EXPECT_EQ(server.wait_exit(), 255);
//     EXPECT_EQ(server.log_after_banner(), ready_line(0) + closed_by_peer_tail());
//
// Which server runs, and over what, follows the environment, so that the same
// suite can check another build of the server:
//   IVADI_TEST_SERVER  a command line split at blanks, e.g.
//                      "wine /path/ivadi-serve.exe" (default: the built
//                      ivadi-serve)
//   IVADI_TEST_LINK    "unix" (default) or "tcp" (listens on 127.0.0.1, port 0)
//   IVADI_TEST_CRLF=1  log() and errors() drop each "\r" that comes just
//                      before "\n", as a server whose console writes "\r\n"
//                      for a line end
// Every wait is bounded: a transfer fails after transfer_timeout_ms without
// progress, and wait_exit kills the server after its timeout.
#pragma once

#include "client_link.h"
#include "expected_log.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

// --- The environment's choices ---

// The server's command line as argv (IVADI_TEST_SERVER, else the build's).
std::vector<std::string> server_command();
// True when IVADI_TEST_SERVER names another server than the build's own.
bool foreign_server();
enum class LinkKind { unix_socket, tcp, tty };
// IVADI_TEST_LINK: the link kind used by tests that do not choose one.
LinkKind default_link_kind();
// IVADI_TEST_CRLF=1.
bool crlf_logs();

// --- A child process with captured output ---

// Exit status as a shell shows it (exit(-1) gives 255); 128 + N for a death by
// signal N; -1 when the process did not end within the timeout (it is then
// killed).
constexpr int EXIT_TIMED_OUT = -1;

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

    // Spawns with standard input from /dev/null and both outputs captured.
    testing::AssertionResult start(const Launch& launch);
    bool running();
    // The status if the process has ended, without waiting.
    std::optional<int> poll_exit();
    // Waits for the end; after timeout_ms kills it and gives EXIT_TIMED_OUT.
    int wait_exit(int timeout_ms = 10000);
    // Sends SIGKILL to this process only.
    void kill();
    pid_t pid() const { return pid_; }

    // Output captured so far (all of it once wait_exit has returned).
    std::string out();
    std::string err();
    // Waits until the standard output holds needle; false after timeout_ms.
    bool wait_for_out(const std::string& needle, int timeout_ms = 10000);

  private:
    void read_pipes();
    void finish_reading();

    pid_t pid_ = -1;
    std::optional<int> status_;
    int out_fd_ = -1, err_fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool reading_done_ = false;
};

// --- The server with its link ---

// How ServerHarness::start runs the server.
struct ServerOptions {
    LinkKind link = default_link_kind();
    // When set, IVADI_LINK gets exactly this value and no link is made:
    // for servers that must fail to reach their peer. An empty optional
    // with no_link removes IVADI_LINK from the environment.
    std::optional<std::string> ivadi_link;
    bool no_link = false;
    std::string cwd;                // the server's working directory
    std::vector<std::string> args;  // extra arguments (the server ignores them)
    int connect_timeout_ms = 10000; // for the server to connect
};

class ServerHarness {
  public:
    using Options = ServerOptions;

    ServerHarness();
    ~ServerHarness();

    // Spawns the server and, unless no_link, waits for its connection. Fails
    // when it does not connect in time or ends before it does.
    testing::AssertionResult start(const Options& options = Options());
    // The IVADI_LINK value the server was given.
    const std::string& link_setting() const { return link_setting_; }
    // A tty link drops what is sent before the server has set it up, so
    // start() probes it until a probe is answered: the log then begins with
    // this many "Got Ready?" lines (counts 0, 1, ...). 0 for other links.
    int startup_probes() const { return startup_probes_; }

    // Sends bytes; a test failure when they cannot be sent.
    void send(const Bytes& data);
    void send(std::initializer_list<uint8_t> data) { send(Bytes(data)); }
    void send(const void* data, size_t count);
    // Receives exactly count bytes; a test failure (and what did arrive) when
    // they do not come within transfer_timeout_ms of each other. After one
    // such failure later receives give up at once, so a broken exchange
    // costs one timeout, not one per step.
    Bytes receive(size_t count);
    // True when no byte arrives within quiet_ms (and the link stays open);
    // a byte that does arrive is consumed and shown in the failure message.
    testing::AssertionResult no_byte_within(int quiet_ms = 200);
    // True when the server closes the link within timeout_ms having sent
    // nothing more.
    testing::AssertionResult link_closes(int timeout_ms = 10000);
    // Sends CMD_READY and checks that the very next byte is the acknowledge:
    // proves, without waiting, that nothing else was sent before it and that
    // the server reads commands in step.
    testing::AssertionResult in_step();
    // Closes the client's end; the server's next transfer then fails.
    void close_link();
    bool link_open() const { return link_.is_open(); }
    client_link::Connection& link() { return link_; }
    void set_transfer_timeout_ms(int ms);

    // Waits for the server to end (see ChildProcess::wait_exit).
    int wait_exit(int timeout_ms = 10000);
    ChildProcess& process() { return process_; }

    // Standard output so far, with "\r\n" made "\n" under IVADI_TEST_CRLF=1
    // (errors() the same for standard error).
    std::string log();
    // The log without its first line (the banner), and that line.
    std::string log_after_banner();
    std::string banner();
    std::string errors();

  private:
    testing::AssertionResult accept_connection(client_link::Listener& listener, int timeout_ms);
    testing::AssertionResult open_pty();
    int sync_tty();

    std::string socket_dir_;
    std::string link_setting_;
    client_link::Connection link_;
    int pty_master_ = -1; // kept until close_link for a tty link
    ChildProcess process_;
    int startup_probes_ = 0;
    bool broken_ = false;
    int transfer_timeout_ms_ = 10000;
};

// --- Wire helpers for building and checking exchanges ---

Bytes bytes(std::initializer_list<uint8_t> values);
// A fixed-size text field: text, then 0 bytes up to size.
Bytes field(const std::string& text, size_t size);
// The command byte followed by its text field (CMD_OPEN_PATH, CMD_SERVE_FILE).
Bytes open_path_command(const std::string& path);
Bytes serve_file_command(const std::string& name);
Bytes request(uint32_t offset, uint32_t size);
// A file_entry as the server sends it.
Bytes entry_record(const std::string& path, int32_t size, bool is_dir);
Bytes zero_record();
// The path held by a received record, up to its first 0 byte.
std::string record_path(const Bytes& record);

// A value shown with its unprintable bytes escaped, for failure messages.
std::string printable(const std::string& text);

// --- A temporary directory tree per test ---

class TempTree {
  public:
    TempTree();  // a fresh directory under /tmp
    ~TempTree(); // removes it with all it holds
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // root + "/" + relative.
    std::string path(const std::string& relative) const;
    void write_file(const std::string& relative, const std::string& content);
    void write_file(const std::string& relative, const Bytes& content);
    void make_dir(const std::string& relative);
    // The size that the file status query gives for the entry (0 if none).
    int32_t stat_size(const std::string& relative) const;

  private:
    std::string root_;
};

// Bytes of a file of that size with a recognisable, non-repeating pattern.
Bytes pattern(size_t size, uint32_t seed = 1);

} // namespace e2e
