// SPDX-License-Identifier: MIT
// The client's side of the link, played by the host: it listens, the server
// connects to it (as the stand-in library connects to an emulated adapter),
// and then it speaks the client device's half of the protocol. Shared by
// ivadi-client and the tests.
// Nothing here throws; every step gives a Status whose message says what went
// wrong. client_socket.cpp holds the listening and the exact-count transfers,
// client_protocol.cpp the exchanges built on them.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace client_side {

// The outcome of one step: ok, or a message for a person. link_closed marks
// the failure of a transfer because the server closed its end, timed_out one
// that ended because no byte moved for the timeout.
struct Status {
    std::string error;
    bool link_closed = false;
    bool timed_out = false;
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};
Status failure(std::string message);
// A failed status gets "what: " before its message; an ok one is kept.
Status with_context(const std::string& what, Status status);
// printf-style formatting into a string (at most 511 bytes). mingw's
// formatting is C99's (%zu), not the Windows C library's: gnu_printf there.
#ifdef _WIN32
#define CLIENT_SIDE_PRINTF gnu_printf
#else
#define CLIENT_SIDE_PRINTF printf
#endif
std::string formatted(const char* fmt, ...) __attribute__((format(CLIENT_SIDE_PRINTF, 1, 2)));

#ifdef _WIN32
// The reason for a failed Windows call of error code code: errno's text for
// the errors that have one of the same meaning (a file that is not found,
// access denied, a full disk, a file that exists), so that they read as on
// Linux, and the system's own message for every other.
std::string windows_reason(unsigned long code);
#endif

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
    int timeout_ms() const { return timeout_ms_; }

    Status read_exact(void* buffer, size_t count);
    Status write_exact(const void* buffer, size_t count);
    // Every byte read from the link so far.
    uint64_t bytes_received() const { return bytes_received_; }
    // Sends the end of the stream (a half close): the server's next read
    // fails, and it closes its end, while what it sent can still be read.
    // Sockets only.
    Status finish_sending();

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
    uint64_t bytes_received_ = 0;
};

// A file as the file system knows it, so that another put under its name
// later is told apart from it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
};
// The identity of what is at path now (a link itself, not what it names);
// not known when nothing is there.
FileIdentity identity_of(const char* path);
// Removes path only while it is still the file of that identity; another
// file put there since stays. Safe in a signal handler. On Windows, where a
// file in use cannot be replaced, it removes path.
void remove_if_same(const char* path, const FileIdentity& identity);

// A listening socket for one LinkAddress. A unix socket file appears only
// once it accepts connections (bound in a folder of its own, then moved into
// place), so a server started as soon as the file exists never finds it
// refusing.
class Listener {
  public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Replaces a stale socket file. Fails for a file that is not a socket,
    // and for a live socket: one that another ivadi-client listens on (it
    // holds the lock of PATH.lock, the file beside the socket that claims
    // it), or where some other program accepts connections.
    Status listen_on(const LinkAddress& address);
    // Waits up to timeout_ms for one connection.
    Status accept_one(int timeout_ms, Connection& connection);
    // After listen_on: for tcp with port 0, holds the port that was bound.
    const LinkAddress& address() const { return address_; }
    // unix: the socket file this listener made.
    const FileIdentity& socket_file() const { return socket_file_; }
    // unix: the file whose lock claims the path (PATH.lock), while listening.
    const std::string& claim_path() const { return claim_path_; }
    const FileIdentity& claim_file() const { return claim_file_; }
    // Stops listening and removes the socket file, unless another file has
    // been put in its place.
    void close();

  private:
    int fd_ = -1;
    int claim_fd_ = -1; // unix: holds the claim on the path while listening
    LinkAddress address_;
    FileIdentity socket_file_;
    std::string claim_path_;
    FileIdentity claim_file_;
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
// sends more records than its listing can hold; a server that closes the link
// meanwhile (as it does when it cannot list path) is named as such.
Status list_directory(Connection& link, const std::string& path, std::vector<Entry>& entries);
Status serve_file(Connection& link, const std::string& name);
Status lock_file(Connection& link);
// One read_request of non-zero size, and exactly size bytes of reply.
Status read_range(Connection& link, uint32_t offset, uint32_t size, uint8_t* data);
// The read_request of size 0 that ends the locked state.
Status unlock_file(Connection& link);

// Receives fetched data piece by piece, in order.
using DataSink = std::function<Status(const uint8_t* data, size_t count)>;

// A request names a 32-bit offset and a 32-bit size, so the furthest byte a
// range can reach is the last of a largest request at the last offset.
constexpr uint64_t LAST_OFFSET = 0xFFFFFFFFu;
constexpr uint64_t FURTHEST_END = LAST_OFFSET + 0xFFFFFFFFu;
// Ok when [offset, offset + size) can be fetched: an empty range at any
// offset up to LAST_OFFSET, or one that ends at FURTHEST_END at most.
Status check_range(uint64_t offset, uint64_t size);
// The size of the next request of a fetch at offset with remaining bytes
// left: at most request_size, and never one that would leave bytes to be
// asked for at 4 GiB or beyond (from LAST_OFFSET on, one request takes the
// rest). For a range that check_range accepts; remaining is not 0.
uint32_t next_request_size(uint64_t offset, uint64_t remaining, uint32_t request_size);

// Lock, ask for [offset, offset + size) in requests of next_request_size,
// pass each reply to sink as it arrives, unlock. Fails for a range that
// check_range refuses. A stall before any byte of a reply arrived is named as
// what a file the server could not open gives.
Status fetch_range(Connection& link, uint64_t offset, uint64_t size, uint32_t request_size,
                   const DataSink& sink);

// Ends a session with proof that the server is in step: a ready probe, the
// end of the stream, and then everything the server sends until it closes
// the link must be that probe's one acknowledge. A server that sent a byte
// more than was asked anywhere before fails, whatever the bytes' values, as
// does one that does not close the link within the timeout.
Status end_in_step(Connection& link);

// True for a path in a Windows form: a drive letter, a colon and a separator
// (C:\data, C:/data) or a UNC name (\\host\share\...). In such a path '\' is
// a separator as much as '/'; elsewhere '\' is a byte of a name, as on Linux.
bool is_windows_path(const std::string& path);

// The directory whose listing names file, and the path by which that listing
// names it: the parent as sent, "/" and the last name, as the server joins
// them. "a/b" lists "a" as "a/b"; "b" lists "." as "./b"; "/b" lists "/" as
// "//b"; "C:\d\b" lists "C:\d" as "C:\d/b"; "C:\b" lists "C:\" as "C:\/b".
// Fails for a path with no last name (empty, or ending in a separator).
Status listing_of_parent(const std::string& file, std::string& parent, std::string& listed_as);

// What the listing of a file's parent says about its size. The size field is
// a signed 32-bit number, so a file listed with the largest one (SIZE_CAP)
// may hold that many bytes or any number more.
constexpr int32_t SIZE_CAP = std::numeric_limits<int32_t>::max();
struct ListedSize {
    uint64_t size = 0;
    bool at_cap = false; // size is SIZE_CAP: the true size is not known
};
// Fails when the listing does not hold file, or holds it as a directory.
Status find_file_size(Connection& link, const std::string& file, ListedSize& listed);

} // namespace client_side
