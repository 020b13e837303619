// The host's side of the link: it listens, the server connects to it (as the
// stand-in library connects to an emulated adapter), and then it speaks the
// client device's half of the protocol. Shared by ivadi-client and the
// end-to-end tests. Nothing here throws; every step gives a Status whose
// message says what went wrong.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace client_link {

// The outcome of one step: ok, or a message for a person.
struct Status {
    std::string error;
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};
Status failure(std::string message);

enum class LinkKind { unix_socket, tcp };

struct LinkAddress {
    LinkKind kind = LinkKind::unix_socket;
    std::string path;  // unix_socket: the socket file
    std::string host;  // tcp: a name or address to bind
    uint16_t port = 0; // tcp: 0 lets the system pick a free port
};

// Parses "unix:PATH" or "tcp:HOST:PORT" ("[v6]:PORT" too).
Status parse_link_address(const std::string& text, LinkAddress& address);
// The value that makes the server's IVADI_LINK reach this address.
std::string format_link_address(const LinkAddress& address);

// One connected link. Reads and writes are exact-count; a timeout bounds the
// wait for progress (each stretch without a byte moving), not the whole
// transfer, so a large read is not cut short while bytes keep coming.
class Connection {
  public:
    Connection() = default;
    // Takes ownership of fd; is_socket selects send(MSG_NOSIGNAL) over write.
    Connection(int fd, bool is_socket);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void set_timeout_ms(int timeout_ms) { timeout_ms_ = timeout_ms; }

    Status read_exact(void* buffer, size_t count);
    Status write_exact(const void* buffer, size_t count);

    // What a short wait for one byte found.
    enum class Wait { quiet, byte, closed, failed };
    // Waits up to timeout_ms for one byte; a byte that comes is consumed
    // into byte.
    Wait wait_for_byte(int timeout_ms, uint8_t& byte);

    void close();

  private:
    int fd_ = -1;
    bool is_socket_ = true;
    int timeout_ms_ = 10000;
};

// A listening socket for one LinkAddress. A unix socket file appears only
// once it accepts connections (bound under a temporary name, then renamed),
// so a server started as soon as the file exists never finds it refusing.
class Listener {
  public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Replaces a stale socket file; refuses to replace anything else.
    Status listen_on(const LinkAddress& address);
    // Waits up to timeout_ms for one connection.
    Status accept_one(int timeout_ms, Connection& connection);
    // After listen_on: for tcp with port 0, holds the port that was bound.
    const LinkAddress& address() const { return address_; }
    // Stops listening and removes the socket file.
    void close();

  private:
    int fd_ = -1;
    LinkAddress address_;
    bool owns_path_ = false;
};

// --- The client device's half of the protocol ---

// One decoded file_entry.
struct Entry {
    std::string path;
    int32_t size = 0;
    bool is_dir = false;
};

// Decodes a record; end is set for the all-zero record that ends a listing.
// A record that breaks the layout (no 0 byte in the path, bytes after it, a
// flag other than 0 or 1, a reserved word not 0, an empty path) fails.
Status decode_entry(const file_entry& record, Entry& entry, bool& end);

// Builds the fixed-size, 0-padded text field of a command; fails when text
// holds a 0 byte or does not fit with its 0 byte.
Status text_field(const std::string& text, size_t field_size, std::vector<uint8_t>& field);

Status probe(Connection& link);
Status open_path(Connection& link, const std::string& path);
Status read_entry(Connection& link, Entry& entry, bool& end);
// Open path, then read entries until the zero record. Fails when the server
// sends more records than its listing can hold.
Status list_directory(Connection& link, const std::string& path, std::vector<Entry>& entries);
Status serve_file(Connection& link, const std::string& name);
Status lock_file(Connection& link);
// One read_request of non-zero size, and exactly size bytes of reply.
Status read_range(Connection& link, uint32_t offset, uint32_t size, uint8_t* data);
// The read_request of size 0 that ends the locked state.
Status unlock_file(Connection& link);

// Receives fetched data piece by piece, in order.
using DataSink = std::function<Status(const uint8_t* data, size_t count)>;

// Lock, ask for [offset, offset + size) in requests of at most request_size
// bytes, pass each reply to sink, unlock. The range must lie within the 32-bit
// offsets that a request can name.
Status fetch_range(Connection& link, uint64_t offset, uint64_t size, uint32_t request_size,
                   const DataSink& sink);

// The path by which a listing of the parent of file names it ("%s/%s" of the
// parent and the last name), and that parent: "a/b" lists "a"; "b" lists ".";
// "/b" lists "/" and is named "//b". Fails for a file path ending in '/'.
Status listing_of_parent(const std::string& file, std::string& parent, std::string& listed_as);

// The size of file, from a listing of its parent directory. Fails when the
// listing does not hold it, or holds it as a directory.
Status find_file_size(Connection& link, const std::string& file, uint64_t& size);

} // namespace client_link
