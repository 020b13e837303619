// SPDX-License-Identifier: MIT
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
// Which server runs, and over what, follows the environment
// (test_environment.h).
// Every wait is bounded: a transfer fails after transfer_timeout_ms without
// progress, and wait_exit kills the server after its timeout.
#pragma once

#include "child_process.h"
#include "client_side.h"
#include "expected_log.h"
#include "protocol.h"
#include "test_environment.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// How ServerHarness::start runs the server.
struct ServerOptions {
    LinkKind link = default_link_kind();
    // When set, IVADI_LINK gets exactly this value and no link is made:
    // for servers that must fail to reach their peer. An empty optional
    // with no_link removes IVADI_LINK from the environment.
    std::optional<std::string> ivadi_link;
    bool no_link = false;
    std::string cwd;               // the server's working directory
    std::vector<std::string> args; // extra arguments (the server ignores them)
    // A command that runs the server: the server's own command line follows
    // it (unshare ... sh -c 'exec "$@"' sh, for example).
    std::vector<std::string> wrapper;
    // Environment changes beyond the link's, as ChildProcess::Launch takes them.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int connect_timeout_ms = 10000; // for the server to connect, or set up a tty
    ChildStreams streams;           // where the log and standard error go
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
    client_side::Connection& link() { return link_; }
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
    testing::AssertionResult accept_connection(client_side::Listener& listener, int timeout_ms);
    testing::AssertionResult open_pty();
    int sync_tty(int timeout_ms);

    std::string socket_dir_;
    std::string link_setting_;
    client_side::Connection link_;
    int pty_master_ = -1; // kept until close_link for a tty link
    ChildProcess process_;
    int startup_probes_ = 0;
    bool broken_ = false;
    int transfer_timeout_ms_ = 10000;
};

} // namespace e2e
