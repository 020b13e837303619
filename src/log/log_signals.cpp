// SPDX-License-Identifier: MIT
#include "log_signals.h"

#ifdef _WIN32

void install_log_signal_handlers() {}
void begin_log_write() {}
void end_log_write() {}

#else

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

const int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Who writes the log: nobody, a flush, or an ending signal's handler. While
// a flush writes, the bits above WRITER_BITS hold a signal that waits for it.
constexpr int NOBODY = 0;
constexpr int FLUSH = 1;
constexpr int SIGNAL_HANDLER = 2;
constexpr int WRITER_BITS = 8;
std::atomic<int> log_writer{NOBODY};
static_assert(std::atomic<int>::is_always_lock_free, "the handler takes log_writer");

// Until the process ends, which another thread's handler brings about.
[[noreturn]] void wait_for_the_end() {
    for (;;)
        pause();
}

// The signal's own action, so that the process ends by it: its parent sees
// the signal, not an exit status.
[[noreturn]] void end_by_signal(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number); // not reached
}

void on_ending_signal(int signal_number) {
    int saved_errno = errno;
    int writer = log_writer.load();
    for (;;) {
        if (writer == NOBODY) {
            if (!log_writer.compare_exchange_weak(writer, SIGNAL_HANDLER)) continue;
            write_log_at_signal();
            end_by_signal(signal_number);
        }
        if (writer == FLUSH) {
            // The flush may be this very thread's: it goes on, then ends the
            // process by this signal.
            if (!log_writer.compare_exchange_weak(writer, FLUSH | signal_number << WRITER_BITS))
                continue;
            errno = saved_errno;
            return;
        }
        break;
    }
    // A handler has the log, in another thread (this thread's own blocks
    // the other two signals): it ends the process.
    if (writer == SIGNAL_HANDLER) wait_for_the_end();
    // A flush with a signal waiting for it, perhaps in this thread: it ends
    // the process once its bytes are out.
    errno = saved_errno;
}

} // namespace

void install_log_signal_handlers() {
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        // A second signal of the same kind ends the process at once; the
        // other two wait, in this thread, until the handler is done.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int other : ENDING_SIGNALS)
            if (other != signal_number) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

void begin_log_write() {
    int writer = NOBODY;
    if (!log_writer.compare_exchange_strong(writer, FLUSH)) wait_for_the_end();
}

void end_log_write() {
    int writer = FLUSH;
    if (log_writer.compare_exchange_strong(writer, NOBODY)) return;
    // A signal came during the write; no handler changes log_writer now.
    log_writer.store(SIGNAL_HANDLER);
    end_by_signal(writer >> WRITER_BITS);
}

#endif
