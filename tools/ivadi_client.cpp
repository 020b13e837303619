// SPDX-License-Identifier: MIT
// ivadi-client: plays the client device's part against ivadi-serve, for
// trying a link by hand, the demo and tests. It listens on the link, waits
// for the server to connect, runs one subcommand and exits: 0 when it
// succeeded, 1 when the session failed, 2 for a wrong command line.
#include "client_side.h"
#include "client_texts.h"
#include "interrupts.h"
#include "output_file.h"
#include "progress.h"
#include "quoting.h"
#include "standard_descriptors.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

using namespace client_side;
using client_output::OutputFile;
using client_progress::is_terminal;
using client_progress::Progress;

namespace {

constexpr int SESSION_FAILED = 1;
constexpr int USAGE_ERROR = 2;

#ifdef _WIN32
const char* const LINK_OPTION_FORMS = "tcp:HOST:PORT (a port of 0 picks one)";
#else
const char* const LINK_OPTION_FORMS = "unix:PATH or tcp:HOST:PORT (a port of 0 picks one)";
#endif

struct GetOptions {
    std::string file;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool size_given = false;
    uint32_t request_size = 64 * 1024;
    std::string output; // empty: standard output, with no binary data for a terminal
};

// Standard output, written out: a failed write (a full disk) fails the
// command with the system's reason, as it fails get -o -.
Status finish_standard_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
    return failure(std::string(client_texts::CANNOT_WRITE_OUTPUT) + ": " + std::strerror(errno));
}

Status run_probe(Connection& link) {
    Status status = probe(link);
    if (status) std::printf("ready: the server acknowledged with %02X\n", ANS_READY);
    return status ? finish_standard_output() : status;
}

Status run_ls(Connection& link, const std::string& dir) {
    std::vector<Entry> entries;
    Status status = list_directory(link, dir, entries);
    if (!status) return status;
    for (const Entry& entry : entries)
        if (std::printf("%s %d %s\n", entry.is_dir ? "DIR" : "FILE", entry.size,
                        client_quoting::shown_path(entry.path).c_str()) < 0)
            break; // the first failed write's reason, rather than a later one's
    status = finish_standard_output();
    if (!status) return status;
    if (entries.size() == MAX_CACHED_FILES)
        std::fprintf(stderr,
                     "ivadi-client: %zu entries, the most that a listing carries: %s may hold "
                     "more\n",
                     MAX_CACHED_FILES, dir.c_str());
    return {};
}

// The range from --offset to the end of the file, as its listing gives it.
Status whole_range(Connection& link, GetOptions& get) {
    ListedSize listed;
    Status status = find_file_size(link, get.file, listed);
    if (!status) return status;
    if (listed.at_cap)
        return failure(get.file + " is listed with " + std::to_string(SIZE_CAP) +
                       " bytes, the largest size a listing carries, so where it ends is not "
                       "known: give --size");
    if (get.offset > listed.size)
        return failure("offset " + std::to_string(get.offset) + " is past the end of " + get.file +
                       " (" + std::to_string(listed.size) + " bytes)");
    get.size = listed.size - get.offset;
    return {};
}

// The server sends nothing for a request while it has no file open, so an
// empty range is checked with a request of one byte: it proves that the file
// was opened, and its byte is not kept.
Status check_file_is_open(Connection& link, const GetOptions& get) {
    auto ignore = [](const uint8_t*, size_t) { return Status{}; };
    uint64_t at = get.offset < LAST_OFFSET ? get.offset : LAST_OFFSET;
    return fetch_range(link, at, 1, 1, ignore);
}

// Binary data, as curl judges it: a block that holds a 0 byte.
bool is_binary(const uint8_t* data, size_t count) {
    return std::memchr(data, 0, count) != nullptr;
}

Status run_get(Connection& link, GetOptions get, OutputFile& out, bool quiet) {
    Status status = get.size_given ? Status{} : whole_range(link, get);
    if (status) status = serve_file(link, get.file);
    if (!status) return status;

    // Text may go to a terminal, binary data only when -o - asks for it; the
    // progress line keeps off a terminal that shows the file.
    const bool to_terminal = get.output.empty() && is_terminal(stdout);
    Progress progress(get.size, !quiet && !to_terminal && is_terminal(stderr));
    const Status binary_refused =
        failure("not writing binary data to a terminal: name a file with -o FILE, or use -o - to "
                "write it here all the same");
    bool first_block = true, refused = false;
    auto sink = [&](const uint8_t* data, size_t count) -> Status {
        refused = first_block && to_terminal && is_binary(data, count);
        if (refused) return binary_refused;
        first_block = false;
        if (std::fwrite(data, 1, count, out.stream()) != count)
            return failure("cannot write the output");
        progress.advance(count);
        return {};
    };
    status = get.size != 0 ? fetch_range(link, get.offset, get.size, get.request_size, sink)
                           : check_file_is_open(link, get);
    if (refused) status = binary_refused; // a choice, not a fault of the request
    // Only a server in step has sent exactly the bytes asked for.
    if (status) status = with_context("after the transfer", end_in_step(link));
    if (status) status = out.commit();
    if (!status) {
        progress.abandon();
        return status;
    }
    progress.finish();
    return {};
}

// Digits only, so that "-1" is refused rather than wrapped around.
CLI::Validator whole_number_up_to(uint64_t limit) {
    auto check = [limit](std::string& text) -> std::string {
        if (text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return "not a whole number: " + text;
        if (std::stoull(text) > limit) return text + " is more than " + std::to_string(limit);
        return {};
    };
    return CLI::Validator(check, "0.." + std::to_string(limit));
}

// Up to a day in milliseconds, which an int holds with room to spare.
constexpr double LONGEST_TIMEOUT = 86400;

CLI::Validator seconds_above_zero() {
    auto check = [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value > 0) || value > LONGEST_TIMEOUT)
            return "not a number of seconds above 0 and at most 86400: " + text;
        return {};
    };
    return CLI::Validator(check, "SECONDS");
}

int timeout_ms_of(double seconds) {
    double ms = seconds * 1000.0;
    return ms < 1 ? 1 : static_cast<int>(ms);
}

// CLI11's own messages get the prefix of every other message.
std::string prefixed_failure(const CLI::App* app, const CLI::Error& e) {
    return "ivadi-client: " + CLI::FailureMessage::simple(app, e);
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "ivadi-client: %s\n", message.c_str());
    return USAGE_ERROR;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: no file or socket may take the number of a
    // standard stream that the client was started without.
    fill_closed_standard_descriptors();
    CLI::App app{"Plays the client device's part against ivadi-serve: listens on the link, waits "
                 "for the server to connect (started with IVADI_LINK set to the same value), runs "
                 "one subcommand and exits."};
    app.set_version_flag("-V,--version", "ivadi-client " IVADI_VERSION);
    app.failure_message(prefixed_failure);
    app.fallthrough();
    app.require_subcommand(0, 1);
    // What is left when no subcommand matched: an unknown one.
    app.allow_extras();
    // A path such as /srv/data is an argument, not an option, on Windows too.
    app.allow_windows_style_options(false);
    std::string link_text;
    double timeout_seconds = 30;
    bool quiet = false;
    app.add_option("--link", link_text, LINK_OPTION_FORMS);
    app.add_option("--timeout", timeout_seconds,
                   "Give up when the server has not connected or answered for this long")
        ->check(seconds_above_zero())
        ->capture_default_str();
    const char* const quiet_help = "No progress line or summary for get";
    app.add_flag("-q,--quiet", quiet, quiet_help);

    CLI::App* probe_command = app.add_subcommand("probe", "Check that the server is ready");
    std::string dir;
    CLI::App* ls_command = app.add_subcommand("ls", "List a directory of the server's machine");
    ls_command->add_option("DIR", dir, "Directory path, as the server's machine names it")
        ->required();
    GetOptions get;
    CLI::App* get_command = app.add_subcommand("get", "Read a file of the server's machine");
    get_command->add_option("FILE", get.file, "File path, as the server's machine names it")
        ->required();
    // Checked as numbers, so that "-1" is refused rather than wrapped around;
    // a request names 32-bit offsets.
    get_command->add_option("--offset", get.offset, "First byte to read")
        ->check(whole_number_up_to(LAST_OFFSET))
        ->capture_default_str();
    CLI::Option* size_option =
        get_command
            ->add_option("--size", get.size,
                         "Bytes to read (default: to the end, as the file's listing gives it)")
            ->check(whole_number_up_to(FURTHEST_END));
    get_command->add_option("--request-size", get.request_size, "Largest read request")
        ->check(CLI::Range(uint32_t{1}, std::numeric_limits<uint32_t>::max()))
        ->capture_default_str();
    get_command->add_flag("-q,--quiet", quiet, quiet_help);
    get_command->add_option("-o,--output", get.output,
                            "Write to this file (- for standard output), replacing it only "
                            "once the whole transfer has been checked");

    // --help shows every subcommand with its arguments and options (each
    // subcommand's own --help, set up as it was added, shows it alone).
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "Print this help message and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e); // prints help, the version or the error
        if (code != 0) return USAGE_ERROR;
        std::cout.flush();
        Status written = finish_standard_output();
        if (!written) std::fprintf(stderr, "ivadi-client: %s\n", written.error.c_str());
        return written ? 0 : SESSION_FAILED;
    }
    if (app.get_subcommands().empty()) {
        std::vector<std::string> extra = app.remaining();
        return usage_error(extra.empty() ? "a subcommand is needed: probe, ls or get"
                                         : "unknown subcommand '" + extra.front() +
                                               "': use probe, ls or get");
    }
    if (!app.remaining().empty())
        return usage_error("unexpected argument '" + app.remaining().front() + "'");
    if (link_text.empty())
        return usage_error(std::string("--link is required: ") + LINK_OPTION_FORMS);
    get.size_given = size_option->count() > 0;

    LinkAddress address;
    Status status = parse_link_address(link_text, address);
    // Checked before listening, so that no server is kept waiting for them.
    if (status && *get_command && get.size_given) status = check_range(get.offset, get.size);
    if (!status) return usage_error(status.error);

    int timeout_ms = timeout_ms_of(timeout_seconds);
    OutputFile out;
    if (*get_command) status = out.open(get.output.empty() ? "-" : get.output, timeout_ms);
    Listener listener;
    using client_interrupts::Leftover;
    client_interrupts::hold(); // the socket file appears, and is armed, before any interrupt
    if (status) status = listener.listen_on(address);
    if (status && address.kind == LinkKind::unix_socket) {
        client_interrupts::remove_on_interrupt(Leftover::socket_file, address.path,
                                               listener.socket_file());
        client_interrupts::remove_on_interrupt(Leftover::claim_file, listener.claim_path(),
                                               listener.claim_file());
    }
    client_interrupts::release();
    if (status && address.kind == LinkKind::tcp && address.port == 0)
        std::fprintf(stderr, "ivadi-client: listening on %s\n",
                     format_link_address(listener.address()).c_str());
    else if (status && !quiet && is_terminal(stderr))
        std::fprintf(stderr, "ivadi-client: waiting for the server on %s\n",
                     format_link_address(listener.address()).c_str());
    Connection link;
    if (status) status = listener.accept_one(timeout_ms, link);
    // Before they go, so as never to take another's.
    client_interrupts::keep(Leftover::socket_file);
    client_interrupts::keep(Leftover::claim_file);
    listener.close();
    link.set_timeout_ms(timeout_ms);
    if (status) {
        if (*probe_command)
            status = run_probe(link);
        else if (*ls_command)
            status = run_ls(link, dir);
        else if (*get_command)
            status = run_get(link, get, out, quiet);
    }
    if (!status) {
        out.discard();
        std::fprintf(stderr, "ivadi-client: %s\n", status.error.c_str());
        return SESSION_FAILED;
    }
    return 0;
}
