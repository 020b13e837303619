// SPDX-License-Identifier: MIT
// Which server the tests run, and over what, as the environment chooses, so
// that the same suite can check another build of the server:
//   IVADI_TEST_SERVER  a command line split at blanks, e.g.
//                      "wine /path/ivadi-serve.exe" (default: the built
//                      ivadi-serve)
//   IVADI_TEST_LINK    "unix" (default) or "tcp" (listens on 127.0.0.1, port 0)
//   IVADI_TEST_CRLF=1  logs are compared with each "\r" that comes just before
//                      "\n" dropped, as from a server whose console writes
//                      "\r\n" for a line end
#pragma once

#include <string>
#include <vector>

namespace e2e {

// The value of the variable name, or "" when it is unset.
std::string env_or_empty(const char* name);
// The server's command line as argv (IVADI_TEST_SERVER, else the build's).
std::vector<std::string> server_command();
// True when IVADI_TEST_SERVER names another server than the build's own.
bool foreign_server();
enum class LinkKind { unix_socket, tcp, tty };
// IVADI_TEST_LINK: the link kind used by tests that do not choose one.
LinkKind default_link_kind();
// IVADI_TEST_CRLF=1.
bool crlf_logs();
// text with "\r\n" made "\n" under IVADI_TEST_CRLF=1, else text itself.
std::string without_crlf(const std::string& text);

} // namespace e2e
