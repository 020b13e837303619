// SPDX-License-Identifier: MIT
#include "test_environment.h"

#include <cstdlib>
#include <sstream>

#ifndef IVADI_SERVE_PATH
#error "IVADI_SERVE_PATH must name the built server executable"
#endif

namespace e2e {

namespace {

// A variable that is set but empty counts as unset, so it gets the fallback too.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

} // namespace

std::string env_or_empty(const char* name) {
    return env_or(name, "");
}

std::vector<std::string> server_command() {
    std::istringstream in(env_or("IVADI_TEST_SERVER", ""));
    std::vector<std::string> words;
    // Splits at white space only and knows no quoting, so a path with a blank in it becomes two
    // words.
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty()) words.push_back(IVADI_SERVE_PATH);
    return words;
}

bool foreign_server() {
    return !env_or("IVADI_TEST_SERVER", "").empty();
}

LinkKind default_link_kind() {
    // Only the exact text "tcp" selects TCP; any other value means a Unix socket. A tty link has
    // to be chosen in the test's options.
    return env_or("IVADI_TEST_LINK", "unix") == "tcp" ? LinkKind::tcp : LinkKind::unix_socket;
}

bool crlf_logs() {
    return env_or("IVADI_TEST_CRLF", "0") == "1";
}

std::string without_crlf(const std::string& text) {
    if (!crlf_logs()) return text;
    std::string plain;
    // A "\r" elsewhere, or at the very end, is kept: "a\r\r\nb" becomes "a\r\nb".
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
    return plain;
}

} // namespace e2e
