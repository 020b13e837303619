// SPDX-License-Identifier: MIT
#include "client_side.h"
#include "client_texts.h"
#include "sockets.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace client_side {

namespace {

// On Windows every call that fails here is a Winsock call, whose reason
// is its own error code.
std::string system_error(const std::string& what) {
#ifdef _WIN32
    return what + ": " + windows_reason(static_cast<unsigned long>(WSAGetLastError()));
#else
    return what + ": " + std::strerror(errno);
#endif
}

Status closed_by_server() {
    Status status = failure("the server closed the link");
    status.link_closed = true;
    return status;
}

double seconds(int ms) {
    return ms / 1000.0;
}

// The socket calls, per platform. On Windows a descriptor is a Winsock SOCKET
// held in an int (its handle values fit), tcp is the only link, and a failed
// call leaves the nearest errno value in errno, so the checks below serve both.
#ifdef _WIN32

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
int from_socket(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int poll_one(pollfd* p, int timeout_ms) {
    return with_errno(WSAPoll(p, 1, timeout_ms));
}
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

int poll_one(pollfd* p, int timeout_ms) {
    return ::poll(p, 1, timeout_ms);
}
ssize_t read_some(int fd, bool, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
// MSG_NOSIGNAL: a server that has gone is a failed send, not SIGPIPE.
ssize_t write_some(int fd, bool is_socket, const void* buffer, size_t count) {
    return is_socket ? ::send(fd, buffer, count, MSG_NOSIGNAL) : ::write(fd, buffer, count);
}
void close_fd(int fd) {
    ::close(fd);
}
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
int new_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}
int accept_socket(int fd) {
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
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

} // namespace

Status failure(std::string message) {
    return Status{std::move(message)};
}

Status with_context(const std::string& what, Status status) {
    if (!status) status.error = what + ": " + status.error;
    return status;
}

#ifdef _WIN32
std::string windows_reason(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
        return std::strerror(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::strerror(ENOSPC);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return std::strerror(EEXIST);
    default:
        break;
    }
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // One line, ending as strerror's texts do: without a full stop.
    while (length > 0 && std::strchr("\r\n .", text[length - 1]) != nullptr)
        --length;
    for (DWORD i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    if (length == 0) return formatted("Windows error %lu", code);
    return std::string(text, length);
}
#endif

std::string formatted(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// --- Files ---

#ifdef _WIN32

FileIdentity identity_of(const char*) {
    return {};
}

void remove_if_same(const char* path, const FileIdentity&) {
    DeleteFileA(path);
}

#else

FileIdentity identity_of(const char* path) {
    struct stat st;
    FileIdentity identity;
    if (::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.known = true;
    return identity;
}

// fstatat and unlink alone, as a signal handler may call them.
void remove_if_same(const char* path, const FileIdentity& identity) {
    struct stat st;
    if (identity.known && ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == identity.device && st.st_ino == identity.inode)
        ::unlink(path);
}

#endif

// --- Addresses ---

Status parse_link_address(const std::string& text, LinkAddress& address) {
#ifdef _WIN32
    const std::string forms = "use tcp:HOST:PORT";
#else
    const std::string forms = "use unix:PATH or tcp:HOST:PORT";
#endif
    if (text.rfind("unix:", 0) == 0) {
#ifdef _WIN32
        return failure("unix: links are not available on Windows; use tcp:HOST:PORT");
#else
        address = LinkAddress{};
        address.kind = LinkKind::unix_socket;
        address.path = text.substr(5);
        if (address.path.empty()) return failure("unix: needs a socket path");
        if (address.path.size() >= sizeof(sockaddr_un::sun_path))
            return failure(
                formatted("socket path longer than %zu bytes", sizeof(sockaddr_un::sun_path) - 1));
        return {};
#endif
    }
    if (text.rfind("tcp:", 0) == 0) {
        ivadi_sockets::HostPort split;
        switch (ivadi_sockets::split_host_port(text.substr(4), split)) {
        case ivadi_sockets::HostPortFault::no_port:
        case ivadi_sockets::HostPortFault::port_out_of_range:
            return failure("tcp: needs HOST:PORT with a port of 0 to 65535");
        case ivadi_sockets::HostPortFault::no_host:
            return failure("tcp: needs a host");
        case ivadi_sockets::HostPortFault::none:
            break;
        }
        address = LinkAddress{};
        address.kind = LinkKind::tcp;
        address.host = split.host;
        address.port = split.port;
        return {};
    }
    return failure("'" + text + "' is not a link; " + forms);
}

std::string format_link_address(const LinkAddress& address) {
    if (address.kind == LinkKind::unix_socket) return "unix:" + address.path;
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
    if (this != &other) {
        close();
        fd_ = other.fd_;
        is_socket_ = other.is_socket_;
        timeout_ms_ = other.timeout_ms_;
        bytes_received_ = other.bytes_received_;
        other.fd_ = -1;
    }
    return *this;
}

Status Connection::finish_sending() {
    if (fd_ < 0) return failure("the link is closed");
#ifdef _WIN32
    if (with_errno(shutdown(as_socket(fd_), SD_SEND)) == 0) return {};
#else
    if (!is_socket_) return failure("only a socket link can be half closed");
    if (::shutdown(fd_, SHUT_WR) == 0) return {};
#endif
    return errno == ENOTCONN ? closed_by_server() : failure(system_error("shutdown"));
}

void Connection::close() {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = -1;
}

Status Connection::read_exact(void* buffer, size_t count) {
    auto* position = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (fd_ < 0) return failure("the link is closed");
        int ready = wait_for(fd_, POLLIN, timeout_ms_);
        if (ready < 0) return failure(system_error("poll"));
        if (ready == 0) {
            Status stall = failure(formatted("no byte from the server for %g s (%zu of %zu bytes "
                                             "received)",
                                             seconds(timeout_ms_), done, count));
            stall.timed_out = true;
            return stall;
        }
        ssize_t got = read_some(fd_, is_socket_, position + done, count - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A pty master reads EIO once the far side has closed.
        if (got == 0 || (got < 0 && (errno == EIO || errno == ECONNRESET)))
            return closed_by_server();
        if (got < 0) return failure(system_error("read"));
        done += static_cast<size_t>(got);
        bytes_received_ += static_cast<uint64_t>(got);
    }
    return {};
}

Status Connection::write_exact(const void* buffer, size_t count) {
    const auto* position = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (fd_ < 0) return failure("the link is closed");
        int ready = wait_for(fd_, POLLOUT, timeout_ms_);
        if (ready < 0) return failure(system_error("poll"));
        if (ready == 0)
            return failure(formatted("the server took no byte for %g s (%zu of %zu bytes sent)",
                                     seconds(timeout_ms_), done, count));
        ssize_t sent = write_some(fd_, is_socket_, position + done, count - done);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EIO))
            return closed_by_server();
        if (sent <= 0) return failure(system_error("write"));
        done += static_cast<size_t>(sent);
    }
    return {};
}

Connection::Wait Connection::wait_for_byte(int timeout_ms, uint8_t& byte) {
    if (fd_ < 0) return Wait::closed;
    for (;;) {
        int ready = wait_for(fd_, POLLIN, timeout_ms);
        if (ready < 0) return Wait::failed;
        if (ready == 0) return Wait::quiet;
        ssize_t got = read_some(fd_, is_socket_, &byte, 1);
        if (got == 1) {
            ++bytes_received_;
            return Wait::byte;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got == 0 || errno == EIO || errno == ECONNRESET) return Wait::closed;
        return Wait::failed;
    }
}

// --- Listener ---

namespace {

#ifndef _WIN32
bool fill_unix_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// A listening unix socket bound at path; -1 after setting error, which names
// shown_path, the path the user gave, rather than a temporary one.
int listen_unix_at(const std::string& path, const std::string& shown_path, std::string& error) {
    sockaddr_un address;
    if (!fill_unix_address(path, address)) {
        error = "socket path does not fit: " + shown_path;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        error = system_error(formatted(client_texts::CANNOT_LISTEN, shown_path.c_str()));
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a unix socket path holds; unchecked_socket is a socket that could
// not be connected to, live or not.
enum class PathHolds { nothing, stale_socket, live_socket, other_file, unchecked_socket };

// A socket is live while a program accepts connections on it; connecting
// finds that out (a full backlog, EAGAIN, is a live socket too), through
// reach_as: path itself, or another name of the same file that fits a
// socket address where path does not.
PathHolds what_is_at(const std::string& path, const std::string& reach_as) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathHolds::nothing;
    if (!S_ISSOCK(st.st_mode)) return PathHolds::other_file;
    sockaddr_un address;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !fill_unix_address(reach_as, address)) {
        if (fd >= 0) ::close(fd);
        return PathHolds::unchecked_socket;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return live ? PathHolds::live_socket : PathHolds::stale_socket;
}

// Why listening at path is refused for what it holds.
std::string refusal(PathHolds holds, const std::string& path) {
    const char* text = holds == PathHolds::live_socket        ? client_texts::PATH_LIVE
                       : holds == PathHolds::unchecked_socket ? client_texts::PATH_UNCHECKED
                                                              : client_texts::PATH_NOT_A_SOCKET;
    return formatted(text, path.c_str());
}

// Claims path for this process while it listens there: an exclusive lock
// on the file PATH.lock beside it, which only one process holds at a time
// and which goes with the process. Only who may create files in path's
// folder can make that file, and only its owner can open it, so the folder's
// own permissions guard the claim as they guard the socket. Another
// ivadi-client that listens on path holds it already; finding that out does
// not disturb it, as connecting to its socket would (it would take the
// connection for the server's). The file is removed at the end, so it is
// either made here or one that a client killed outright left: empty, this
// user's, 0600 and of one name. Any other file there is refused, never
// taken, as it may be someone's. A lock file that its holder removed while
// this one opened it is no claim: the lock is taken again on the file that
// the name now gives. -1 after setting error.
int claim_unix_path(const std::string& path, const std::string& claim_path, FileIdentity& claim,
                    std::string& error) {
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(claim_path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        const bool made = fd >= 0;
        if (!made && errno == EEXIST) {
            fd = ::open(claim_path.c_str(), flags);
            if (fd < 0 && errno == ENOENT) continue; // removed since
        }
        if (fd < 0) {
            error = system_error(formatted(client_texts::CANNOT_LISTEN, path.c_str()));
            return -1;
        }
        struct stat st {};
        // Gives up, removing the file when it was made here.
        auto refuse = [&](const std::string& why) {
            error = why;
            if (made) remove_if_same(claim_path.c_str(), FileIdentity{st.st_dev, st.st_ino, true});
            ::close(fd);
            return -1;
        };
        // 0600 under any umask, so that what a killed client leaves is known.
        if (::fstat(fd, &st) != 0 || (made && ::fchmod(fd, 0600) != 0))
            return refuse(system_error(formatted(client_texts::CANNOT_LISTEN, path.c_str())));
        if (!S_ISREG(st.st_mode))
            return refuse(
                formatted(client_texts::CLAIM_NOT_A_FILE, claim_path.c_str(), path.c_str()));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return refuse(errno == EWOULDBLOCK
                              ? formatted(client_texts::PATH_CLAIMED, path.c_str())
                              : system_error(formatted(client_texts::CANNOT_LISTEN, path.c_str())));
        const bool left_by_a_client = st.st_size == 0 && st.st_uid == ::geteuid() &&
                                      (st.st_mode & 07777) == 0600 && st.st_nlink == 1;
        if (!made && !left_by_a_client)
            return refuse(
                formatted(client_texts::CLAIM_NOT_OURS, claim_path.c_str(), path.c_str()));
        claim = identity_of(claim_path.c_str());
        if (claim.known && claim.device == st.st_dev && claim.inode == st.st_ino) return fd;
        claim = FileIdentity{};
        ::close(fd); // removed or replaced meanwhile
    }
    error = formatted(client_texts::PATH_CLAIMED, path.c_str());
    return -1;
}

// Gives the file at from the name to as well, unless a file is there.
bool link_without_replacing(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    // A file system without hard links may still rename without replacing.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Puts the socket bound at inside in place of the stale socket at path, in
// one exchange of the two names, so that a file that another program has
// put at path since it was found stale is never replaced: what the exchange
// brings out must still be a stale socket, or it goes back (so must one that
// cannot be checked). A stale socket that has gone meanwhile leaves path
// free. bound_at is inside's name that fits a socket address. false after
// setting error.
bool replace_stale_socket(const std::string& inside, const std::string& bound_at,
                          const std::string& path, std::string& error) {
    if (::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT && link_without_replacing(inside, path)) return true;
        error = errno == EINVAL || errno == ENOSYS
                    ? formatted(client_texts::STALE_NOT_REPLACEABLE, path.c_str())
                    : system_error("cannot create " + path);
        return false;
    }
    PathHolds out = what_is_at(inside, bound_at);
    if (out == PathHolds::stale_socket) {
        ::unlink(inside.c_str());
        return true;
    }
    ::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    error = refusal(out, path);
    return false;
}

// A listening unix socket at path, whose file is identity; -1 after setting
// error. It is bound in a folder of its own made next to path, where no file
// can have been before, and then given path's name, so that a connection to
// path either finds nothing or is accepted. Only a stale socket at path is
// replaced: any other file that appears there meanwhile stays, and
// listening fails. A folder whose name would not fit a socket address is
// reached through its descriptor, /proc/self/fd/N.
int listen_unix_in_place(const std::string& path, bool stale, FileIdentity& identity,
                         std::string& error) {
    size_t slash = path.rfind('/');
    std::string folder =
        (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".ivadi-client-XXXXXX";
    if (::mkdtemp(&folder[0]) == nullptr) {
        error = system_error(formatted(client_texts::CANNOT_LISTEN, path.c_str()));
        return -1;
    }
    std::string inside = folder + "/s", bound_at = inside;
    int folder_fd = -1;
    if (inside.size() >= sizeof(sockaddr_un::sun_path)) {
        folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        bound_at = formatted("/proc/self/fd/%d/s", folder_fd);
    }
    int fd = listen_unix_at(bound_at, path, error);
    if (fd < 0 && folder_fd >= 0 && !stale) {
        // No /proc: bound at path itself, which binding never replaces.
        fd = listen_unix_at(path, path, error);
        if (fd >= 0) identity = identity_of(path.c_str());
    } else if (fd >= 0) {
        identity = identity_of(inside.c_str());
        bool placed = stale ? replace_stale_socket(inside, bound_at, path, error)
                            : link_without_replacing(inside, path);
        if (!placed && !stale) error = system_error("cannot create " + path);
        if (!placed) {
            ::close(fd);
            fd = -1;
        }
    }
    // Its second name, or ours back again; never a file that came out of an
    // exchange and could not go back.
    if (identity.known)
        remove_if_same(inside.c_str(), identity);
    else
        ::unlink(inside.c_str());
    ::rmdir(folder.c_str());
    if (folder_fd >= 0) ::close(folder_fd);
    return fd;
}
#endif

} // namespace

Listener::~Listener() {
    close();
}

void Listener::close() {
#ifndef _WIN32
    // While the socket is open its file's inode cannot go, so no file put
    // in its place can have the same number.
    if (owns_path_) remove_if_same(address_.path.c_str(), socket_file_);
#endif
    if (fd_ >= 0) close_fd(fd_);
    fd_ = -1;
#ifndef _WIN32
    // Removed while it is still held, so that nobody takes a claim that is
    // about to go.
    if (claim_fd_ >= 0) remove_if_same(claim_path_.c_str(), claim_file_);
    if (claim_fd_ >= 0) ::close(claim_fd_);
    claim_fd_ = -1;
#endif
    owns_path_ = false;
    socket_file_ = FileIdentity{};
    claim_file_ = FileIdentity{};
}

Status Listener::listen_on(const LinkAddress& address) {
    close();
    address_ = address;
#ifdef _WIN32
    if (address.kind == LinkKind::unix_socket)
        return failure("unix: links are not available on Windows; use tcp:HOST:PORT");
#else
    if (address.kind == LinkKind::unix_socket) {
        const std::string& path = address.path;
        std::string error;
        claim_path_ = path + ".lock";
        claim_fd_ = claim_unix_path(path, claim_path_, claim_file_, error);
        if (claim_fd_ < 0) return failure(error);
        PathHolds holds = what_is_at(path, path);
        if (holds == PathHolds::live_socket || holds == PathHolds::other_file) {
            close();
            return failure(refusal(holds, path));
        }
        // A socket that cannot be checked here is one that no socket can be
        // made for: listening fails with its own reason.
        bool stale = holds == PathHolds::stale_socket || holds == PathHolds::unchecked_socket;
        fd_ = listen_unix_in_place(path, stale, socket_file_, error);
        if (fd_ < 0) {
            close();
            return failure(error);
        }
        owns_path_ = true;
        return {};
    }
#endif
    if (!ivadi_sockets::start_sockets()) return failure("the sockets library did not start");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* candidates = nullptr;
    std::string port = std::to_string(address.port);
    int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &candidates);
    if (rc != 0) return failure("cannot resolve " + address.host + ": " + gai_strerror(rc));
    std::string error = "no address to listen on for " + address.host;
    for (addrinfo* a = candidates; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = new_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
#ifndef _WIN32 // where the option would let another program take the port too
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        if (::bind(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(fd, 4) == 0) {
            fd_ = fd;
        } else {
            error = system_error("cannot listen on " + format_link_address(address));
            close_fd(fd);
        }
    }
    ::freeaddrinfo(candidates);
    if (fd_ < 0) return failure(error);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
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
    int ready = wait_for(fd_, POLLIN, timeout_ms);
    if (ready < 0) return failure(system_error("poll"));
    if (ready == 0)
        return failure(formatted("no server connected to %s within %g s",
                                 format_link_address(address_).c_str(), seconds(timeout_ms)));
    int fd = accept_socket(fd_);
    if (fd < 0) return failure(system_error("accept"));
    if (address_.kind == LinkKind::tcp) {
        // One-byte commands must not wait to be merged with later bytes.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    connection = Connection(fd, true);
    return {};
}

} // namespace client_side
