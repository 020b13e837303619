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
//
// On Windows, for cmd (and PowerShell) to read back: unchanged when it holds
// only letters, digits, "+-./:\_~" and characters beyond ASCII; otherwise in
// "...", with the '\'s that end it doubled (as a program reads its command
// line, 2n '\'s before a '"' are n), and each '%' outside the quotes between
// quoted parts ("50"%"off"), so that cmd never reads %NAME% as a variable.
// PowerShell reads the same back, but not that form of a '%', nor a '$' or
// '`' (which it expands inside "..."). A path
// that holds what no Windows name holds and cmd cannot be given (a '"', a
// control character, the typographic double quotes, C1 controls, line
// separators, bidirectional overrides) is shown as on Linux, beginning with
// "'".
std::string shown_path(const std::string& path);

} // namespace client_quoting
