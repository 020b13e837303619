// SPDX-License-Identifier: MIT
// How ivadi-client shows the server's names: the bytes come from the far end
// of the link, so none of them may forge a line of the listing or reach the
// terminal as a control sequence, in a pipe as on a terminal.
#pragma once

#include <string>

namespace client_quoting {

// A path as ls --quoting-style=shell-escape quotes names, for a shell to read
// back as exactly its bytes, running nothing: unchanged when it holds only
// letters, digits, "%+,-./:@_" and printable text beyond ASCII; otherwise in
// '...', each "'" as \', and each run of bytes that are not printable text
// (control bytes, invalid UTF-8, C1 controls, line separators, bidirectional
// overrides) in $'...' (\n, \t, \r, \a, \b, \f, \v, else \ooo in octal). A
// quoted path always begins with "'", which no path shown unchanged does.
std::string shown_path(const std::string& path);

} // namespace client_quoting
