// SPDX-License-Identifier: MIT
// The fixture of the end-to-end tests: a fresh directory tree and a server
// harness per test. Each group of tests derives its own from it, named for
// what the group tests (Startup, Listing, Fields, ...).
#pragma once

#include "server_harness.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {

class E2e : public testing::Test {
  protected:
    // Starts the server over the default link; its working directory is the
    // tree's root unless options name another.
    void start(ServerHarness::Options options = ServerHarness::Options()) {
        if (options.cwd.empty()) options.cwd = tree.root();
        ASSERT_TRUE(server.start(options));
    }

    // Ends a session as a client that hangs up: the server's next read fails,
    // it exits 255 with nothing on standard error. Gives the log after the
    // banner, which must then end with closed_by_peer_tail().
    std::string hang_up() {
        server.close_link();
        EXPECT_EQ(server.wait_exit(), 255);
        EXPECT_EQ(server.errors(), "");
        return server.log_after_banner();
    }

    TempTree tree;
    ServerHarness server;
};

// Checks a log exactly, showing both sides with their control bytes visible.
#define EXPECT_LOG(actual, expected) EXPECT_EQ(printable(actual), printable(expected))

} // namespace e2e
