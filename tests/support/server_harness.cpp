// SPDX-License-Identifier: MIT
#include "server_harness.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;
using Wait = client_side::Connection::Wait;

// Success when a wait for one byte found what was wanted; otherwise what it
// found instead.
testing::AssertionResult found_as_wanted(Wait found, Wait wanted, uint8_t byte, int waited_ms) {
    if (found == wanted) return testing::AssertionSuccess();
    switch (found) {
    case Wait::byte:
        return testing::AssertionFailure() << "the server sent byte " << hex_byte(byte);
    case Wait::closed:
        return testing::AssertionFailure() << "the server closed the link";
    case Wait::quiet:
        return testing::AssertionFailure() << "the link stayed open for " << waited_ms << " ms";
    default:
        return testing::AssertionFailure() << "the link failed";
    }
}
} // namespace

// mkdtemp replaces the X's in place, so the template has to be a writable array. If it fails,
// socket_dir_ stays empty: start() then reports the failure and the destructor has nothing to
// remove.
ServerHarness::ServerHarness() {
    char dir[] = "/tmp/ivadi-link-XXXXXX";
    if (mkdtemp(dir) != nullptr) socket_dir_ = dir;
}

// Teardown goes from the link to the process to the directory. The pid test skips a harness that
// has no child, and wait_exit after kill collects the killed server before its socket's directory
// is removed.
ServerHarness::~ServerHarness() {
    link_.close();
    if (process_.pid() > 0 && process_.running()) {
        process_.kill();
        process_.wait_exit();
    }
    // The error_code overload keeps a failed removal from throwing, which would end the test
    // program if it left a destructor.
    std::error_code ignored;
    if (!socket_dir_.empty()) std::filesystem::remove_all(socket_dir_, ignored);
}

// The value is stored as well as applied because start() puts a new connection into link_ and has
// to set the timeout on it again. The call therefore works both before and after start().
void ServerHarness::set_transfer_timeout_ms(int ms) {
    transfer_timeout_ms_ = ms;
    link_.set_timeout_ms(ms);
}

// Prepares the far end first, so that its address can go into IVADI_LINK, then spawns the server,
// and last waits until the link is usable: by probing a tty, by accepting a connection otherwise.
testing::AssertionResult ServerHarness::start(const Options& options) {
    if (socket_dir_.empty()) return testing::AssertionFailure() << "no temporary directory";
    ChildProcess::Launch launch;
    // The order is wrapper, server command, extra arguments. A wrapper {"env"} with server
    // {"wine", "s.exe"} and argument "x" runs: env wine s.exe x.
    launch.argv = options.wrapper;
    for (const std::string& word : server_command())
        launch.argv.push_back(word);
    launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
    launch.env = options.env;
    launch.cwd = options.cwd;

    client_side::Listener listener;
    // A given ivadi_link wins over no_link when both are set. With no_link alone the setting is
    // the empty string, and the variable is left out further down.
    if (options.ivadi_link || options.no_link) {
        link_setting_ = options.ivadi_link.value_or("");
    } else if (options.link == LinkKind::tty) {
        testing::AssertionResult pty = open_pty();
        if (!pty) return pty;
    } else {
        client_side::LinkAddress address;
        if (options.link == LinkKind::unix_socket) {
            address.kind = client_side::LinkKind::unix_socket;
            address.path = socket_dir_ + "/link";
        } else {
            address.kind = client_side::LinkKind::tcp;
            address.host = "127.0.0.1";
        }
        // Listening starts before the spawn, so even a server that connects at once finds the
        // socket there.
        client_side::Status listening = listener.listen_on(address);
        if (!listening) return testing::AssertionFailure() << listening.error;
        // No TCP port was set above, so the setting is formatted from the address the listener
        // reports, not from the one asked for.
        link_setting_ = client_side::format_link_address(listener.address());
    }
    // Only no_link without ivadi_link gives nullopt, which removes the variable. An explicit
    // ivadi_link is passed on even when it is empty.
    launch.env.push_back({"IVADI_LINK", options.ivadi_link || !options.no_link
                                            ? std::optional<std::string>(link_setting_)
                                            : std::nullopt});
    // Set only when IVADI_LINK is this harness's own far end, which a wrapper
    // of the server may then take over (tests/windows/through_fake_d2xx.sh).
    bool far_end = !options.ivadi_link && !options.no_link;
    launch.env.push_back(
        {"IVADI_TEST_FAR_END", far_end ? std::optional<std::string>("1") : std::nullopt});
    testing::AssertionResult started = process_.start(launch, options.streams);
    // Without a far end of its own the harness has nothing to wait for, so success here means only
    // that the process was spawned.
    if (!started || options.ivadi_link || options.no_link) return started;
    if (options.link == LinkKind::tty) {
        // The descriptor passes to link_, and pty_master_ is reset so that it has one holder from
        // here on.
        link_ = client_side::Connection(pty_master_, false);
        pty_master_ = -1;
        link_.set_timeout_ms(transfer_timeout_ms_);
        startup_probes_ = sync_tty(options.connect_timeout_ms);
        if (startup_probes_ == 0)
            return testing::AssertionFailure() << "the tty link never answered";
        return testing::AssertionSuccess();
    }
    return accept_connection(listener, options.connect_timeout_ms);
}

// Accepts in slices of 50 ms and looks at the process between them, so a server that dies early is
// reported at once with its output and not after the whole timeout. Accepting comes first in each
// turn, so there is at least one attempt even with a timeout of 0, and the wait can overrun the
// deadline by about one slice.
testing::AssertionResult ServerHarness::accept_connection(client_side::Listener& listener,
                                                          int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        client_side::Status accepted = listener.accept_one(50, link_);
        if (accepted) break;
        if (std::optional<int> status = process_.poll_exit()) {
            process_.wait_exit();
            return testing::AssertionFailure()
                   << "the server ended with status " << *status
                   << " before connecting; its log: " << printable(log())
                   << " stderr: " << printable(errors());
        }
        if (Clock::now() >= deadline)
            return testing::AssertionFailure() << "the server did not connect to " << link_setting_
                                               << " within " << timeout_ms << " ms";
    }
    // accept_one has just filled link_, so a timeout set before start() must be applied to the new
    // connection.
    link_.set_timeout_ms(transfer_timeout_ms_);
    return testing::AssertionSuccess();
}

testing::AssertionResult ServerHarness::open_pty() {
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return testing::AssertionFailure() << "posix_openpt: " << std::strerror(errno);
    // A server that inherited the master would itself hold the far end open, and would then see no
    // hang-up when the harness closes its copy.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    char name[128];
    // The slave can be opened only after grantpt and unlockpt, so both come before its name is
    // handed out. A slave /dev/pts/3 gives the setting "tty:/dev/pts/3".
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return testing::AssertionFailure() << "cannot set up the pty: " << std::strerror(errno);
    }
    pty_master_ = master;
    link_setting_ = std::string("tty:") + name;
    return testing::AssertionSuccess();
}

int ServerHarness::sync_tty(int timeout_ms) {
    // Bytes written before the server has made the line raw and flushed it
    // are dropped by that flush, so probe until one is answered; the count
    // of answered probes tells the test how the log begins.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The line starts canonical; the server makes it raw just before its flush.
    termios tio{};
    // On Linux, tcgetattr on the master shows the settings of the slave's line, so the harness can
    // watch the server switch off ICANON. The loop also ends when the call fails, the time is up
    // or the server has ended; the probes below then decide the outcome.
    while (tcgetattr(link_.fd(), &tio) == 0 && (tio.c_lflag & ICANON) != 0 &&
           Clock::now() < deadline && process_.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // ICANON goes off shortly before the flush, so this pause gives the flush time to happen
    // before the first probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int answered = 0;
    while (answered == 0 && Clock::now() < deadline) {
        const uint8_t ready = CMD_READY;
        if (!link_.write_exact(&ready, 1)) break;
        uint8_t byte = 0;
        // The first answer gets 300 ms before another probe is sent. Once one has come, reading
        // goes on until 500 ms pass in silence, so that late answers to earlier probes are counted
        // and not left for the test to read. If probe 1 is answered only after probe 2 has gone
        // out, both answers are read here and the result is 2.
        while (link_.wait_for_byte(answered == 0 ? 300 : 500, byte) ==
               client_side::Connection::Wait::byte) {
            if (byte != ANS_READY) {
                ADD_FAILURE() << "unexpected byte " << hex_byte(byte) << " while syncing the tty";
                return answered;
            }
            ++answered;
        }
    }
    if (answered == 0) ADD_FAILURE() << "the server answered no probe on " << link_setting_;
    return answered;
}

// The first failed transfer in either direction sets broken_. Later sends then return without a
// word, since that failure is already recorded, while later receives still add one of their own.
void ServerHarness::send(const void* data, size_t count) {
    if (broken_) return;
    client_side::Status sent = link_.write_exact(data, count);
    if (!sent) {
        broken_ = true;
        ADD_FAILURE() << "sending " << count << " bytes: " << sent.error;
    }
}

void ServerHarness::send(const Bytes& data) {
    send(data.data(), data.size());
}

Bytes ServerHarness::receive(size_t count) {
    if (broken_) {
        ADD_FAILURE() << "receive(" << count << ") skipped: an earlier transfer failed";
        return {};
    }
    Bytes data(count);
    client_side::Status received = link_.read_exact(data.data(), count);
    if (!received) {
        broken_ = true;
        ADD_FAILURE() << "receiving " << count << " bytes: " << received.error;
        // A failed receive returns an empty vector, never a partly filled one; in_step() tells a
        // missing reply from a wrong one by this.
        return {};
    }
    return data;
}

// Waits on the link directly, so it neither looks at broken_ nor sets it: a byte that comes too
// early fails this check but leaves later transfers working.
testing::AssertionResult ServerHarness::no_byte_within(int quiet_ms) {
    uint8_t byte = 0;
    Wait found = link_.wait_for_byte(quiet_ms, byte);
    return found_as_wanted(found, Wait::quiet, byte, quiet_ms);
}

// Any byte that arrives before the close fails the check, so the test must first receive all it
// expects.
testing::AssertionResult ServerHarness::link_closes(int timeout_ms) {
    uint8_t byte = 0;
    Wait found = link_.wait_for_byte(timeout_ms, byte);
    return found_as_wanted(found, Wait::closed, byte, timeout_ms);
}

testing::AssertionResult ServerHarness::in_step() {
    send({CMD_READY});
    Bytes reply = receive(1);
    if (reply == Bytes{ANS_READY}) return testing::AssertionSuccess();
    if (reply.empty()) return testing::AssertionFailure() << "no reply to CMD_READY";
    // receive(1) gives one byte or none, and none was handled above, so reply[0] exists here.
    return testing::AssertionFailure()
           << "CMD_READY was answered with " << hex_byte(reply[0]) << ", not 25";
}

void ServerHarness::close_link() {
    link_.close();
}

int ServerHarness::wait_exit(int timeout_ms) {
    return process_.wait_exit(timeout_ms);
}

// Line ends are converted before banner() and log_after_banner() split the text, so under
// IVADI_TEST_CRLF=1 the banner does not keep a trailing "\r".
std::string ServerHarness::log() {
    return without_crlf(process_.out());
}

// For "A\nB\n" this gives "A" and log_after_banner() gives "B\n". While no line end has come yet,
// all the text counts as banner and the rest is empty.
std::string ServerHarness::banner() {
    std::string text = log();
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string ServerHarness::log_after_banner() {
    std::string text = log();
    size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

std::string ServerHarness::errors() {
    return without_crlf(process_.err());
}

} // namespace e2e
