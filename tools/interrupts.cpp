// SPDX-License-Identifier: MIT
#include "interrupts.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace client_interrupts {

namespace {

// Kept where a signal handler reaches them without allocating.
struct Pending {
    char path[4096];
    char notice[4200];
    client_side::FileIdentity identity;
    volatile std::sig_atomic_t armed;
};
Pending pending[3];

Pending& slot(Leftover what) {
    return pending[static_cast<int>(what)];
}

void write_notice(const char* notice) {
#ifdef _WIN32
    _write(2, notice, static_cast<unsigned>(std::strlen(notice)));
#else
    ssize_t ignored = ::write(2, notice, std::strlen(notice));
    (void)ignored;
#endif
}

void remove_pending() {
    for (Pending& p : pending) {
        if (p.armed == 0) continue;
        client_side::remove_if_same(p.path, p.identity);
        write_notice(p.notice);
    }
}

#ifdef _WIN32

// The console's Ctrl-C and Ctrl-Break run here, on a thread of their own,
// while the transfer goes on; a temporary file was opened to allow deleting
// it meanwhile, and it goes when the process ends and closes it.
BOOL WINAPI on_console_interrupt(DWORD) {
    remove_pending();
    return FALSE; // the default handling then ends the process
}

void catch_interrupts() {
    static bool handler_set = SetConsoleCtrlHandler(on_console_interrupt, TRUE) != 0;
    (void)handler_set;
}

void hold_interrupts(bool) {}

#else

void on_interrupt(int signal_number) {
    remove_pending();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number); // ends as the signal would have
}

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

void hold_interrupts(bool held) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signal_number);
    sigprocmask(held ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

#endif

} // namespace

void remove_on_interrupt(Leftover what, const std::string& path,
                         const client_side::FileIdentity& identity, const std::string& notice) {
    catch_interrupts();
    Pending& p = slot(what);
    p.armed = 0;
    // A path cut short could name another file: such a one is not armed.
    if (path.size() >= sizeof p.path || notice.size() >= sizeof p.notice) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
    std::snprintf(p.notice, sizeof p.notice, "%s", notice.c_str());
    p.identity = identity;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    p.armed = 1;
}

void keep(Leftover what) {
    slot(what).armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void hold() {
    hold_interrupts(true);
}

void release() {
    hold_interrupts(false);
}

} // namespace client_interrupts
