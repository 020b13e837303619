// SPDX-License-Identifier: MIT
// Stands in for ivadi-serve.exe in the test of serve-forever.cmd: each start
// appends a line "start MS" (MS: milliseconds on a steady clock) to the file
// IVADI_EXIT_LOG, prints "stand-in ends with status N" with no line end (as
// the server's last line may have none), and ends with status N, the next of
// the comma-separated IVADI_EXIT_STATUSES (the count of lines already in the
// log picks it), or 0 past its end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const char* log = std::getenv("IVADI_EXIT_LOG");
    const char* statuses = std::getenv("IVADI_EXIT_STATUSES");
    if (log == nullptr || statuses == nullptr) return 2;
    int starts = 0;
    if (std::FILE* in = std::fopen(log, "r")) {
        for (int c; (c = std::fgetc(in)) != EOF;)
            if (c == '\n') ++starts;
        std::fclose(in);
    }
    std::FILE* out = std::fopen(log, "a");
    if (out == nullptr) return 2;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::fprintf(out, "start %lld\n", ms);
    std::fclose(out);
    std::string list = statuses;
    size_t at = 0;
    for (int i = 0; i < starts && at != std::string::npos; ++i) {
        at = list.find(',', at);
        if (at != std::string::npos) ++at;
    }
    int status = at == std::string::npos || at >= list.size() ? 0 : std::atoi(list.c_str() + at);
    std::printf("stand-in ends with status %d", status);
    std::fflush(stdout);
    return status;
}
