// ivadi-client: plays the client device's part against ivadi-serve, for
// trying a link by hand, the demo and tests. It listens on the link, waits
// for the server to connect, runs one subcommand and exits.
#include "client_link.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using namespace client_link;

namespace {

struct GetOptions {
    std::string file;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool size_given = false;
    uint32_t request_size = 64 * 1024;
    std::string output; // empty: standard output
};

Status run_probe(Connection& link) {
    Status status = probe(link);
    if (status) std::printf("ready: the server acknowledged with %02X\n", ANS_READY);
    return status;
}

Status run_ls(Connection& link, const std::string& dir) {
    std::vector<Entry> entries;
    Status status = list_directory(link, dir, entries);
    if (!status) return status;
    for (const Entry& entry : entries)
        std::printf("%s %d %s\n", entry.is_dir ? "DIR" : "FILE", entry.size, entry.path.c_str());
    return {};
}

Status whole_range(Connection& link, GetOptions& get) {
    uint64_t file_size = 0;
    Status status = find_file_size(link, get.file, file_size);
    if (!status) return status;
    if (get.offset > file_size)
        return failure("offset " + std::to_string(get.offset) + " is past the end of " + get.file +
                       " (" + std::to_string(file_size) + " bytes)");
    get.size = file_size - get.offset;
    return {};
}

Status run_get(Connection& link, GetOptions get) {
    Status status = get.size_given ? Status{} : whole_range(link, get);
    if (status) status = serve_file(link, get.file);
    if (!status) return status;

    std::FILE* out = get.output.empty() ? stdout : std::fopen(get.output.c_str(), "wb");
#ifdef _WIN32
    if (out == stdout) _setmode(_fileno(stdout), _O_BINARY); // the file's bytes, not text
#endif
    if (out == nullptr) return failure("cannot create " + get.output);
    uint64_t received = 0;
    auto sink = [&](const uint8_t* data, size_t count) -> Status {
        received += count;
        if (std::fwrite(data, 1, count, out) != count) return failure("cannot write the output");
        return {};
    };
    status = fetch_range(link, get.offset, get.size, get.request_size, sink);
    if (status && std::fflush(out) != 0) status = failure("cannot write the output");
    if (out != stdout && std::fclose(out) != 0 && status)
        status = failure("cannot write " + get.output);
    if (!status && received == 0)
        status.error += " (the server sends no data while it cannot open the file)";
    if (!status && !get.output.empty()) std::remove(get.output.c_str());
    return status;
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

int timeout_ms_of(double seconds) {
    double ms = seconds * 1000.0;
    if (ms >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return ms < 1 ? 1 : static_cast<int>(ms);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays the client device's part against ivadi-serve: listens on the link, waits "
                 "for the server to connect (started with IVADI_LINK set to the same value), runs "
                 "one subcommand and exits."};
    app.fallthrough();
    app.require_subcommand(1);
    // A path such as /srv/data is an argument, not an option, on Windows too.
    app.allow_windows_style_options(false);
    std::string link_text;
    double timeout_seconds = 30;
    app.add_option("--link", link_text, "unix:PATH or tcp:HOST:PORT (a port of 0 picks one)")
        ->required();
    app.add_option("--timeout", timeout_seconds,
                   "Give up when the server has not connected or answered for this long")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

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
        ->check(whole_number_up_to(0xFFFFFFFFu))
        ->capture_default_str();
    CLI::Option* size_option =
        get_command->add_option("--size", get.size, "Bytes to read (default: to the end)")
            ->check(whole_number_up_to(uint64_t{1} << 32));
    get_command->add_option("--request-size", get.request_size, "Largest read request")
        ->check(CLI::Range(uint32_t{1}, std::numeric_limits<uint32_t>::max()))
        ->capture_default_str();
    get_command->add_option("-o,--output", get.output, "Write to this file, not standard output");

    CLI11_PARSE(app, argc, argv);
    get.size_given = size_option->count() > 0;

    LinkAddress address;
    Status status = parse_link_address(link_text, address);
    // Checked before listening, so that no server is kept waiting for it.
    if (status && *get_command && get.size_given && get.size > (uint64_t{1} << 32) - get.offset)
        status = failure("the range ends past 4 GiB, beyond what a 32-bit request offset names");
    Listener listener;
    if (status) status = listener.listen_on(address);
    if (status && address.kind == LinkKind::tcp && address.port == 0)
        std::fprintf(stderr, "ivadi-client: listening on %s\n",
                     format_link_address(listener.address()).c_str());
    Connection link;
    int timeout_ms = timeout_ms_of(timeout_seconds);
    if (status) status = listener.accept_one(timeout_ms, link);
    listener.close();
    link.set_timeout_ms(timeout_ms);
    if (status) {
        if (*probe_command)
            status = run_probe(link);
        else if (*ls_command)
            status = run_ls(link, dir);
        else if (*get_command)
            status = run_get(link, get);
    }
    if (!status) {
        std::fprintf(stderr, "ivadi-client: %s\n", status.error.c_str());
        return 1;
    }
    return 0;
}
