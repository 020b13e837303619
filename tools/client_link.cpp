/*
 * Turns a link address into a listening socket, accepts a server's connection on it, and drives
 * the request protocol as the side that sends commands. Listener::listen_on opens the socket and
 * accept_one hands each accepted descriptor to a Connection, which owns it and closes it. The
 * protocol functions move whole records through write_exact and read_exact, stop at the first
 * failure, and pass its Status up with the step's name in front. A listing is one open_path
 * followed by repeated read_entry calls. A file's data comes through fetch_range, which sends no
 * file name; that goes out through serve_file.
 */
#include "client_link.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace client_link {

namespace {

// gnu_printf: mingw's formatting is C99's (%zu), not the Windows C library's.
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

std::string format(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // Text beyond 511 bytes is cut off here, and the result still ends in a 0 byte.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Reads errno, so call it straight after the failed call, before a close or other cleanup can
// change the value.
std::string system_error(const char* what) {
    return format("%s: %s", what, std::strerror(errno));
}

double seconds(int ms) {
    return ms / 1000.0;
}

// The socket calls, per platform. On Windows a descriptor is a Winsock SOCKET
// held in an int (its handle values fit), tcp is the only link, and a failed
// call leaves the nearest errno value in errno, so the checks below serve both.
#ifdef _WIN32

bool start_sockets() {
    // A function-local static runs its initialiser once, even with several threads, so later calls
    // return the first result and a failed start is not tried again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Passes the result through and, on failure, sets the errno that the transfer loops test: EAGAIN
// and EINTR make them try again, ECONNRESET means a closed link. Every other code becomes EIO,
// which they also report as a closed link.
template <typename Result> Result with_errno(Result result) {
    if (result == SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK)
            errno = EAGAIN;
        else if (code == WSAEINTR)
            errno = EINTR;
        else if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN)
            errno = ECONNRESET;
        else
            errno = EIO;
    }
    return result;
}

SOCKET as_socket(int fd) {
    return static_cast<SOCKET>(fd);
}
// INVALID_SOCKET becomes -1, so that the same fd < 0 checks work on both platforms.
int from_socket(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int poll_one(pollfd* p, int timeout_ms) {
    return with_errno(WSAPoll(p, 1, timeout_ms));
}
// The bool is unused here because every descriptor on Windows is a socket; it keeps the signature
// the same as in the other branch.
ssize_t read_some(int fd, bool, void* buffer, size_t count) {
    return with_errno(recv(as_socket(fd), static_cast<char*>(buffer), static_cast<int>(count), 0));
}
ssize_t write_some(int fd, bool, const void* buffer, size_t count) {
    return with_errno(
        send(as_socket(fd), static_cast<const char*>(buffer), static_cast<int>(count), 0));
}
void close_fd(int fd) {
    closesocket(as_socket(fd));
}
void set_nonblocking(int fd) {
    u_long on = 1;
    ioctlsocket(as_socket(fd), FIONBIO, &on);
}
int new_socket(int family, int type, int protocol) {
    return from_socket(socket(family, type, protocol));
}
int accept_socket(int fd) {
    return from_socket(accept(as_socket(fd), nullptr, nullptr));
}

#else

bool start_sockets() {
    return true;
}
int poll_one(pollfd* p, int timeout_ms) {
    return ::poll(p, 1, timeout_ms);
}
// read() serves sockets and other descriptors alike, so only write_some has to know which kind it
// has.
ssize_t read_some(int fd, bool, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
// MSG_NOSIGNAL: a server that has gone is a failed send, not SIGPIPE.
ssize_t write_some(int fd, bool is_socket, const void* buffer, size_t count) {
    // send() fails on a descriptor that is not a socket, such as a pty, so those go through
    // write().
    return is_socket ? ::send(fd, buffer, count, MSG_NOSIGNAL) : ::write(fd, buffer, count);
}
void close_fd(int fd) {
    ::close(fd);
}
void set_nonblocking(int fd) {
    // The present flags are read first because F_SETFL replaces the whole set; passing O_NONBLOCK
    // alone would clear the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
int new_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}
int accept_socket(int fd) {
    // An accepted socket does not inherit close-on-exec from the listening one, so the flag is
    // given again here.
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

#endif

// Waits for events on fd; 1 ready, 0 timed out, -1 failed (errno set).
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{};
    p.fd = fd; // a SOCKET on Windows
    p.events = events;
    for (;;) {
        int n = poll_one(&p, timeout_ms);
        // A signal restarts the wait with the full timeout, so the total can exceed timeout_ms.
        if (n < 0 && errno == EINTR) continue;
        // Ready can also mean an error or a hang-up, as poll reports those unasked; the read or
        // write that follows finds out which.
        return n;
    }
}

// Leaves a success alone and puts the step in front of an error, as in "probe: the link is
// closed".
Status with_context(const char* what, Status status) {
    if (!status) status.error = std::string(what) + ": " + status.error;
    return status;
}

// Takes decimal digits only, with no sign or space. At most five digits keep value at 99999 or
// less, so it cannot overflow before the range check: "65535" passes, "65536" does not. port is
// written only on success.
bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

Status failure(std::string message) {
    return Status{std::move(message)};
}

// --- Addresses ---

Status parse_link_address(const std::string& text, LinkAddress& address) {
    const std::string forms = "use unix:PATH or tcp:HOST:PORT";
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (text.rfind("unix:", 0) == 0) {
#ifdef _WIN32
        return failure("unix: links are not available on Windows; use tcp:HOST:PORT");
#else
        address = LinkAddress{};
        address.kind = LinkKind::unix_socket;
        address.path = text.substr(5);
        if (address.path.empty()) return failure("unix: needs a socket path");
        // The field must also hold the terminating 0 byte, so a path that fills it exactly is
        // refused; with Linux's 108 bytes the longest path is 107.
        if (address.path.size() >= sizeof(sockaddr_un::sun_path))
            return failure(
                format("socket path longer than %zu bytes", sizeof(sockaddr_un::sun_path) - 1));
        return {};
#endif
    }
    if (text.rfind("tcp:", 0) == 0) {
        std::string rest = text.substr(4);
        // The last colon separates the port, since an IPv6 host has colons of its own:
        // "[::1]:5000" splits at index 5 into "[::1]" and "5000".
        size_t colon = rest.rfind(':');
        // Built in a local and copied out at the end, so a refused tcp address leaves the caller's
        // value untouched.
        LinkAddress tcp;
        tcp.kind = LinkKind::tcp;
        if (colon == std::string::npos || !parse_port(rest.substr(colon + 1), tcp.port))
            return failure("tcp: needs HOST:PORT with a port of 0 to 65535");
        tcp.host = rest.substr(0, colon);
        if (tcp.host.size() >= 2 && tcp.host.front() == '[' && tcp.host.back() == ']')
            tcp.host = tcp.host.substr(1, tcp.host.size() - 2);
        // Tested after the brackets are gone, so that "tcp:[]:5000" is refused as well as
        // "tcp::5000".
        if (tcp.host.empty()) return failure("tcp: needs a host");
        address = tcp;
        return {};
    }
    return failure("'" + text + "' is not a link; " + forms);
}

std::string format_link_address(const LinkAddress& address) {
    if (address.kind == LinkKind::unix_socket) return "unix:" + address.path;
    // A colon in the host marks an IPv6 address. The brackets that parsing removed go back on, so
    // "::1" with port 5000 gives "tcp:[::1]:5000", which parses to the same address again.
    bool v6 = address.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + address.host + "]" : address.host;
    return "tcp:" + host + ":" + std::to_string(address.port);
}

// --- Connection ---

Connection::Connection(int fd, bool is_socket) : fd_(fd), is_socket_(is_socket) {
    // Non-blocking, so that poll alone decides how long any transfer waits.
    if (fd_ >= 0) set_nonblocking(fd_);
}

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept {
    *this = std::move(other);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        is_socket_ = other.is_socket_;
        timeout_ms_ = other.timeout_ms_;
        // The source gives up the descriptor; otherwise its destructor would close the one now
        // owned here.
        other.fd_ = -1;
    }
    return *this;
}

void Connection::close() {
    if (fd_ >= 0) close_fd(fd_);
    // Makes a second close() do nothing; the system may already have given the old number to
    // another file.
    fd_ = -1;
}

// Collects count bytes over as many reads as it takes. The timeout starts afresh for each read, so
// it limits the silence between bytes, not the whole transfer. A count of 0 succeeds without
// touching the link, and a failure may leave the buffer partly filled.
Status Connection::read_exact(void* buffer, size_t count) {
    auto* position = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (fd_ < 0) return failure("the link is closed");
        int ready = wait_for(fd_, POLLIN, timeout_ms_);
        if (ready < 0) return failure(system_error("poll"));
        if (ready == 0)
            return failure(format("no byte from the server for %g s (%zu of %zu bytes received)",
                                  seconds(timeout_ms_), done, count));
        ssize_t got = read_some(fd_, is_socket_, position + done, count - done);
        // Even after poll reports ready, a non-blocking read may find nothing; it then goes back
        // to waiting under the timeout.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A pty master reads EIO once the far side has closed.
        if (got == 0 || (got < 0 && (errno == EIO || errno == ECONNRESET)))
            return failure(
                format("the server closed the link (%zu of %zu bytes received)", done, count));
        if (got < 0) return failure(system_error("read"));
        done += static_cast<size_t>(got);
    }
    return {};
}

// The counterpart of read_exact, with the same timeout for each step. Success means the system
// took the bytes, not that the server has read them; only an acknowledge shows that.
Status Connection::write_exact(const void* buffer, size_t count) {
    const auto* position = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (fd_ < 0) return failure("the link is closed");
        int ready = wait_for(fd_, POLLOUT, timeout_ms_);
        if (ready < 0) return failure(system_error("poll"));
        if (ready == 0)
            return failure(format("the server took no byte for %g s (%zu of %zu bytes sent)",
                                  seconds(timeout_ms_), done, count));
        ssize_t sent = write_some(fd_, is_socket_, position + done, count - done);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EIO))
            return failure(
                format("the server closed the link (%zu of %zu bytes sent)", done, count));
        // Counts 0 as a failure too, so a write that makes no progress cannot loop for ever.
        if (sent <= 0) return failure(system_error("write"));
        done += static_cast<size_t>(sent);
    }
    return {};
}

// Reads at most one byte, with the caller's timeout instead of timeout_ms_, and tells silence
// (quiet) from a link that has ended (closed) and from other errors (failed). byte is set only
// when Wait::byte is returned.
Connection::Wait Connection::wait_for_byte(int timeout_ms, uint8_t& byte) {
    if (fd_ < 0) return Wait::closed;
    for (;;) {
        int ready = wait_for(fd_, POLLIN, timeout_ms);
        if (ready < 0) return Wait::failed;
        if (ready == 0) return Wait::quiet;
        ssize_t got = read_some(fd_, is_socket_, &byte, 1);
        if (got == 1) return Wait::byte;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got == 0 || errno == EIO || errno == ECONNRESET) return Wait::closed;
        return Wait::failed;
    }
}

// --- Listener ---

namespace {

#ifndef _WIN32
bool fill_unix_address(const std::string& path, sockaddr_un& address) {
    // Zeroing the structure supplies the 0 byte after the path, as the copy below does not include
    // one.
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// A listening unix socket at path; -1 after setting error.
int listen_unix_at(const std::string& path, std::string& error) {
    sockaddr_un address;
    if (!fill_unix_address(path, address)) {
        error = "socket path does not fit: " + path;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        // The message is made before the descriptor is closed, because close can change errno.
        error = system_error(("cannot listen on " + path).c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}
#endif

} // namespace

Listener::~Listener() {
    close();
}

void Listener::close() {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = -1;
#ifndef _WIN32
    // Only a path that listen_on created is removed, so a failed listen never deletes a socket
    // belonging to another program.
    if (owns_path_) ::unlink(address_.path.c_str());
#endif
    owns_path_ = false;
}

Status Listener::listen_on(const LinkAddress& address) {
    // Must come before address_ is replaced: close() unlinks the path held in the old address.
    close();
    address_ = address;
#ifdef _WIN32
    if (address.kind == LinkKind::unix_socket)
        return failure("unix: links are not available on Windows; use tcp:HOST:PORT");
#else
    if (address.kind == LinkKind::unix_socket) {
        const std::string& path = address.path;
        struct stat st;
        // lstat looks at the name itself, so a symbolic link is refused even if it leads to a
        // socket. A missing path passes, and so does an old socket, which is then replaced.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return failure(path + " exists and is not a socket");
        std::string error;
        // Bound and listening under a temporary name first, then moved into
        // place: connecting to path either finds nothing or is accepted.
        std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
        // The temporary name must fit sun_path too. With process id 1234 it adds 9 bytes, so on
        // Linux paths of up to 98 bytes go this way; longer ones are bound directly, and for a
        // moment exist without listening.
        if (temporary.size() < sizeof(sockaddr_un::sun_path)) {
            ::unlink(temporary.c_str());
            fd_ = listen_unix_at(temporary, error);
            // rename replaces an old socket in one step, and the listening socket stays reachable
            // under its new name.
            if (fd_ >= 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
                error = system_error(("cannot create " + path).c_str());
                ::unlink(temporary.c_str());
                ::close(fd_);
                fd_ = -1;
            }
        } else {
            ::unlink(path.c_str());
            fd_ = listen_unix_at(path, error);
        }
        if (fd_ < 0) return failure(error);
        owns_path_ = true;
        return {};
    }
#endif
    // Winsock must be started before getaddrinfo or any socket call; elsewhere this is always
    // true.
    if (!start_sockets()) return failure("the sockets library did not start");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* candidates = nullptr;
    std::string port = std::to_string(address.port);
    int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &candidates);
    if (rc != 0) return failure("cannot resolve " + address.host + ": " + gai_strerror(rc));
    // Remains the message only if no candidate gets as far as bind; after that, the last bind or
    // listen failure replaces it.
    std::string error = "no address to listen on for " + address.host;
    // Stops at the first address that works, so a name with both IPv4 and IPv6 addresses is
    // listened on at just one of them.
    for (addrinfo* a = candidates; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = new_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
#ifndef _WIN32 // where the option would let another program take the port too
        // Lets a restarted client bind the port while connections of the previous run are still in
        // TIME_WAIT.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        if (::bind(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(fd, 4) == 0) {
            fd_ = fd;
        } else {
            error = system_error(("cannot listen on " + format_link_address(address)).c_str());
            close_fd(fd);
        }
    }
    ::freeaddrinfo(candidates);
    if (fd_ < 0) return failure(error);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port, so the real one is read back into address_; the host
    // stays as given.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        if (bound.ss_family == AF_INET)
            address_.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        else if (bound.ss_family == AF_INET6)
            address_.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return {};
}

Status Listener::accept_one(int timeout_ms, Connection& connection) {
    if (fd_ < 0) return failure("not listening");
    // The listening socket is a blocking one, so this wait is what puts a limit on accept.
    int ready = wait_for(fd_, POLLIN, timeout_ms);
    if (ready < 0) return failure(system_error("poll"));
    if (ready == 0)
        return failure(format("no server connected to %s within %g s",
                              format_link_address(address_).c_str(), seconds(timeout_ms)));
    int fd = accept_socket(fd_);
    if (fd < 0) return failure(system_error("accept"));
    if (address_.kind == LinkKind::tcp) {
        // One-byte commands must not wait to be merged with later bytes.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    // The move closes whatever connection held before and also brings the new object's timeout, so
    // a timeout set on connection earlier is lost.
    connection = Connection(fd, true);
    return {};
}

// --- Protocol ---

namespace {

Status expect_ack(Connection& link) {
    uint8_t byte = 0;
    Status status = link.read_exact(&byte, 1);
    if (!status) return status;
    if (byte != ANS_READY)
        return failure(format("expected the acknowledge byte %02X, got %02X", ANS_READY, byte));
    return {};
}

// Sends a command byte and takes its acknowledge.
Status command(Connection& link, uint8_t command_byte) {
    // The acknowledge is awaited before the caller sends any field that belongs to the command.
    Status status = link.write_exact(&command_byte, 1);
    if (!status) return status;
    return expect_ack(link);
}

// Both numbers go out in little-endian order on any host: offset 0x1000 is sent as 00 10 00 00. No
// acknowledge byte follows a request.
Status send_request(Connection& link, uint32_t offset, uint32_t size) {
    read_request request{};
    put_le32(request.offset, offset);
    put_le32(request.size, size);
    return link.write_exact(&request, sizeof request);
}

} // namespace

Status decode_entry(const file_entry& record, Entry& entry, bool& end) {
    static const file_entry zero_entry{};
    // Checked first, since the zero record that ends a listing also has an empty path and would
    // otherwise be refused below as malformed.
    end = std::memcmp(&record, &zero_entry, sizeof record) == 0;
    entry = Entry{};
    if (end) return {};
    const char* path = reinterpret_cast<const char*>(record.path);
    // The search is bounded by the field, so a path without a 0 byte yields ENTRY_PATH_SIZE
    // instead of reading past the record.
    size_t length = strnlen(path, ENTRY_PATH_SIZE);
    if (length == ENTRY_PATH_SIZE) return failure("entry path has no 0 byte");
    if (length == 0) return failure("entry has an empty path but is not the zero record");
    for (size_t i = length; i < ENTRY_PATH_SIZE; ++i)
        if (record.path[i] != 0) return failure("entry path has bytes after its 0 byte");
    uint32_t flag = get_le32(record.is_dir);
    if (flag > 1) return failure(format("entry directory flag is %u, not 0 or 1", flag));
    if (get_le32(record.reserved) != 0) return failure("entry reserved word is not 0");
    entry.path.assign(path, length);
    // The word is taken as signed, so 3000000000 becomes -1294967296. Such an entry still decodes,
    // and find_file_size refuses it when that file is asked for.
    entry.size = static_cast<int32_t>(get_le32(record.size));
    entry.is_dir = flag == 1;
    return {};
}

Status text_field(const std::string& text, size_t field_size, std::vector<uint8_t>& field) {
    if (text.find('\0') != std::string::npos) return failure("a path cannot hold a 0 byte");
    // A text of exactly field_size bytes is refused as well, because at least one 0 byte must
    // follow it.
    if (text.size() >= field_size)
        return failure(format("a path of %zu bytes does not fit the %zu-byte field with its 0 byte",
                              text.size(), field_size));
    field.assign(field_size, 0);
    std::memcpy(field.data(), text.data(), text.size());
    return {};
}

Status probe(Connection& link) {
    return with_context("probe", command(link, CMD_READY));
}

Status open_path(Connection& link, const std::string& path) {
    std::vector<uint8_t> field;
    // The path is checked before the command goes out, so one that does not fit fails with nothing
    // sent, and the server is not left waiting for a field.
    Status status = text_field(path, PATH_FIELD_SIZE, field);
    if (status) status = command(link, CMD_OPEN_PATH);
    if (status) status = link.write_exact(field.data(), field.size());
    return with_context("open path", status);
}

Status read_entry(Connection& link, Entry& entry, bool& end) {
    file_entry record{};
    Status status = command(link, CMD_READ_ENTRY);
    if (status) status = link.read_exact(&record, sizeof record);
    if (status) status = decode_entry(record, entry, end);
    return with_context("read entry", status);
}

// Asks for one entry at a time until the end record arrives. After a failure, entries holds what
// was read up to then.
Status list_directory(Connection& link, const std::string& path, std::vector<Entry>& entries) {
    entries.clear();
    Status status = open_path(link, path);
    while (status) {
        Entry entry;
        bool end = false;
        status = read_entry(link, entry, end);
        if (!status || end) break;
        // Tested only after a further real entry has arrived, so a listing of exactly
        // MAX_CACHED_FILES entries is still accepted.
        if (entries.size() == MAX_CACHED_FILES)
            return failure(format("listing: more than %zu entries, more than a listing holds",
                                  MAX_CACHED_FILES));
        entries.push_back(entry);
    }
    return status;
}

Status serve_file(Connection& link, const std::string& name) {
    std::vector<uint8_t> field;
    Status status = text_field(name, NAME_FIELD_SIZE, field);
    if (status) status = command(link, CMD_SERVE_FILE);
    if (status) status = link.write_exact(field.data(), field.size());
    return with_context("serve file", status);
}

// From this acknowledge on, the client sends bare read_request records with no command byte, until
// unlock_file sends the one of size 0.
Status lock_file(Connection& link) {
    return with_context("lock file", command(link, CMD_LOCK_FILE));
}

// data must have room for size bytes. The answer is raw bytes with no length or status, so a
// server that sends fewer shows up as a timeout or a closed link in read_exact.
Status read_range(Connection& link, uint32_t offset, uint32_t size, uint8_t* data) {
    Status status =
        size != 0 ? send_request(link, offset, size) : failure("a request of size 0 would unlock");
    if (status) status = link.read_exact(data, size);
    return with_context(format("read request at offset %08X, size %u", offset, size).c_str(),
                        status);
}

// No reply is read, so success says only that the request was sent.
Status unlock_file(Connection& link) {
    return with_context("unlock file", send_request(link, 0, 0));
}

// Locks, reads the range in pieces of at most request_size, and unlocks: 1000 bytes at a request
// size of 400 arrive as 400, 400 and 200. A failure, the sink's included, ends the loop and no
// unlock is sent. A size of 0 just locks and unlocks.
Status fetch_range(Connection& link, uint64_t offset, uint64_t size, uint32_t request_size,
                   const DataSink& sink) {
    constexpr uint64_t OFFSET_LIMIT = uint64_t{1} << 32;
    if (request_size == 0) return failure("the request size must not be 0");
    // Written as a subtraction because offset + size could wrap around in 64 bits; the first test
    // keeps the subtraction from going below 0. At offset 0xFFFFFFFF a size of 1 passes and 2 does
    // not.
    if (offset > OFFSET_LIMIT || size > OFFSET_LIMIT - offset)
        return failure("the range ends past 4 GiB, beyond what a 32-bit request offset names");
    Status status = lock_file(link);
    // The first piece is the largest, so one buffer of its size serves them all.
    std::vector<uint8_t> data(static_cast<size_t>(size < request_size ? size : request_size));
    while (status && size != 0) {
        auto piece = static_cast<uint32_t>(size < request_size ? size : request_size);
        status = read_range(link, static_cast<uint32_t>(offset), piece, data.data());
        if (status) status = sink(data.data(), piece);
        // After the last piece offset may be exactly 2^32, which no longer fits a request, but the
        // loop ends before it is cast again.
        offset += piece;
        size -= piece;
    }
    if (status) status = unlock_file(link);
    return status;
}

// Gives the directory to list and the exact path its entry should have: "a.txt" gives "." and
// "./a.txt", "/a.txt" gives "/" and "/a.txt", "d/a.txt" gives "d" and "d/a.txt".
Status listing_of_parent(const std::string& file, std::string& parent, std::string& listed_as) {
    if (file.empty() || file.back() == '/') return failure("'" + file + "' does not name a file");
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        parent = ".";
        listed_as = "./" + file;
    } else if (slash == 0) {
        parent = "/";
        listed_as = "/" + file;
    } else {
        parent = file.substr(0, slash);
        listed_as = file;
    }
    return {};
}

// Takes the size from a full listing of the parent directory and compares paths byte for byte, so
// another spelling of the same path is not found. size is written only on success.
Status find_file_size(Connection& link, const std::string& file, uint64_t& size) {
    std::string parent, listed_as;
    Status status = listing_of_parent(file, parent, listed_as);
    std::vector<Entry> entries;
    if (status) status = list_directory(link, parent, entries);
    if (!status) return status;
    for (const Entry& entry : entries) {
        if (entry.path != listed_as) continue;
        if (entry.is_dir) return failure(file + " is a directory");
        if (entry.size < 0)
            return failure(
                format("%s is listed with size %d, which is no size", file.c_str(), entry.size));
        size = static_cast<uint64_t>(entry.size);
        return {};
    }
    return failure("cannot find the size of " + file + ": the listing of " + parent +
                   " does not hold it");
}

} // namespace client_link
