// The Windows ivadi-client under wine: it listens over Winsock, the native
// server connects to it, and a file's bytes reach its standard output
// unchanged (binary, so no "\n" becomes "\r\n" and no Ctrl-Z ends the data).
//
// Environment (set by CMake): IVADI_WINDOWS_CLIENT (ivadi-client.exe),
// IVADI_WINE (the wine command), IVADI_SERVE (the native server).
#include "server_harness.h"
#include "temp_tree.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

constexpr int TIMEOUT_MS = 60000; // a first start of wine is slow

// The address that the client reports for its port 0, or "" after the timeout.
std::string listening_address(e2e::ChildProcess& client) {
    const std::string marker = "ivadi-client: listening on ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline && client.running()) {
        std::string err = client.err();
        size_t at = err.find(marker);
        size_t end = at == std::string::npos ? at : err.find_first_of("\r\n", at);
        if (end != std::string::npos)
            return err.substr(at + marker.size(), end - at - marker.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

TEST(WindowsClient, GetWritesEveryByteValueUnchanged) {
    std::string client_exe = env_or_empty("IVADI_WINDOWS_CLIENT");
    if (client_exe.empty() || env_or_empty("IVADI_WINE").empty())
        GTEST_SKIP() << "IVADI_WINDOWS_CLIENT and IVADI_WINE are not set";
    e2e::TempTree tree;
    std::string content = "line\nwindows line\r\nend of text \x1a then more\n";
    for (int value = 0; value < 256; ++value)
        content += static_cast<char>(value);
    tree.write_file("data.bin", content);

    e2e::ChildProcess client;
    ASSERT_TRUE(client.start({{env_or_empty("IVADI_WINE"), client_exe, "--link", "tcp:127.0.0.1:0",
                               "--timeout", "60", "get", tree.path("data.bin")},
                              "",
                              {}}));
    std::string address = listening_address(client);
    ASSERT_NE(address, "") << "the client did not say where it listens: " << client.err();

    e2e::ChildProcess server;
    ASSERT_TRUE(server.start({{env_or_empty("IVADI_SERVE")}, "", {{"IVADI_LINK", address}}}));
    EXPECT_EQ(client.wait_exit(TIMEOUT_MS), 0) << client.err();
    EXPECT_EQ(client.out(), content);
    EXPECT_EQ(server.wait_exit(TIMEOUT_MS), 255); // the client hung up after its request
}

} // namespace
