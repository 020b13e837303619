// SPDX-License-Identifier: MIT
#include "output_file.h"
#include "interrupts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <climits>
#include <cstdlib>
#include <unistd.h>
#endif

namespace client_output {

using client_side::failure;
using client_side::Status;

namespace {

#ifdef _WIN32
// The code of the last Windows call here that failed, whose reason a failure
// then gives in place of errno's; 0 when errno holds the reason (a call of
// the C library).
DWORD windows_error = 0;
#endif

Status system_failure(const std::string& what) {
#ifdef _WIN32
    if (windows_error != 0) {
        DWORD code = windows_error;
        windows_error = 0;
        return failure(what + ": " + client_side::windows_reason(code));
    }
#endif
    return failure(what + ": " + std::strerror(errno));
}

// What separates the names of a path: '/' alone on POSIX systems, where '\\'
// is a byte of a name.
#ifdef _WIN32
const char* const SEPARATORS = "/\\";
#else
const char* const SEPARATORS = "/";
#endif

// The folder part of path with its separator ("" for a bare name).
std::string folder_of(const std::string& path) {
    size_t at = path.find_last_of(SEPARATORS);
    return at == std::string::npos ? "" : path.substr(0, at + 1);
}

std::string name_of(const std::string& path) {
    return path.substr(folder_of(path).size());
}

// The longest name a folder holds, in bytes.
constexpr size_t LONGEST_NAME = 255;

// "." + target's name + suffix in target's folder, with the name cut short
// (at a character's start, for UTF-8) where the whole would not fit in
// name_max bytes.
std::string temporary_path(const std::string& target, const std::string& suffix, size_t name_max) {
    std::string name = name_of(target);
    size_t room = name_max > suffix.size() + 1 ? name_max - suffix.size() - 1 : 0;
    if (name.size() > room) {
        name.resize(room);
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
            name.pop_back();
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    return folder_of(target) + "." + name + suffix;
}

#ifdef _WIN32

// Opened to allow deleting it while it is open, as an interrupt does.
std::FILE* create_temporary(const std::string& target, std::string& temporary) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_path(target,
                                   ".ivadi-" + std::to_string(GetCurrentProcessId()) + "-" +
                                       std::to_string(attempt),
                                   LONGEST_NAME);
        HANDLE handle =
            CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            windows_error = GetLastError();
            return nullptr;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
        std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (stream == nullptr) CloseHandle(handle);
        return stream;
    }
    errno = EEXIST;
    return nullptr;
}

bool follow_links(const std::string& given, std::string& target, int& descriptor) {
    target = given;
    descriptor = -1;
    return true;
}

// Whether Windows takes target for a device's name (NUL, CON, COM1,
// \\.\pipe\NAME, and such as C:\data\NUL): its full path begins \\.\, as
// that of a file named through the device namespace (\\.\C:\data\f) does.
bool in_device_namespace(const std::string& target) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(target.c_str(), sizeof full, full, nullptr);
    return length >= 4 && length < sizeof full && std::strncmp(full, "\\\\.\\", 4) == 0;
}

enum class TargetIs { file, stream, unopenable_device };

// What the target is, not its name, decides how it is written. An existing
// target is opened as it is: a character device (NUL, CON, a COM port) or a
// pipe is written through that handle, as a stream, since renaming over it
// fails; a file is closed again, to be replaced whole, as is a target that
// does not exist yet. A device's name that cannot be opened fails, with
// windows_error set.
TargetIs open_if_stream(const std::string& target, HANDLE& handle) {
    handle = CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            !in_device_namespace(target))
            return TargetIs::file; // making its temporary file says what is wrong
        windows_error = code;
        return TargetIs::unopenable_device;
    }
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return TargetIs::stream;
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return TargetIs::file;
}

bool replace(const std::string& temporary, const std::string& target) {
    if (MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    windows_error = GetLastError();
    return false;
}

bool sync_to_disk(std::FILE*) {
    return true;
}

client_side::FileIdentity identity_of_stream(std::FILE*) {
    return {};
}

#else

// The mode that the target keeps: its own when it exists, else what a new
// file gets under the umask.
mode_t mode_for(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

size_t name_max_of(const std::string& target) {
    std::string folder = folder_of(target);
    long most = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return most > 0 ? static_cast<size_t>(most) : LONGEST_NAME;
}

std::FILE* create_temporary(const std::string& target, std::string& temporary) {
    temporary = temporary_path(target, ".ivadi-XXXXXX", name_max_of(target));
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fchmod(fd, mode_for(target)) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
    }
    return stream;
}

// "/proc/N" for this process, as /proc names it; "" without /proc.
std::string own_proc_folder() {
    char resolved[PATH_MAX];
    return ::realpath("/proc/self", resolved) != nullptr ? resolved : "";
}

bool is_number(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor that path names when it is one of this process's own, as
// /dev/stdout, /dev/fd/N and /proc/self/fd/N are; -1 otherwise. Such a path
// is a link to what the descriptor holds (a pipe, a file opened for
// appending or at an offset), and only the descriptor itself writes there
// as the shell set it up.
int descriptor_named(const std::string& path) {
    std::string name = name_of(path), folder = folder_of(path);
    char resolved[PATH_MAX];
    if (!is_number(name) || ::realpath(folder.empty() ? "." : folder.c_str(), resolved) == nullptr)
        return -1;
    std::string own = own_proc_folder(), at = resolved;
    if (own.empty() || at.rfind(own + "/", 0) != 0) return -1;
    at.erase(0, own.size());
    std::string task = "/task/";
    bool in_a_task = at.rfind(task, 0) == 0 && at.size() > task.size() + 3 &&
                     at.compare(at.size() - 3, 3, "/fd") == 0 &&
                     is_number(at.substr(task.size(), at.size() - task.size() - 3));
    return at == "/fd" || in_a_task ? std::stoi(name) : -1;
}

// The kernel follows this many symbolic links in one path, and no more.
constexpr int MOST_LINKS = 40;

// A symbolic link is followed, so that the file it names is replaced (or
// made, for a link that names nothing yet), not the link; descriptor is set
// where the way leads to one of this process's descriptors. false, with
// errno ELOOP, for links that loop.
bool follow_links(const std::string& given, std::string& target, int& descriptor) {
    target = given;
    for (int links = 0;; ++links) {
        descriptor = descriptor_named(target);
        struct stat st;
        if (descriptor >= 0 || ::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (links == MOST_LINKS) break;
        char next[PATH_MAX];
        ssize_t length = ::readlink(target.c_str(), next, sizeof next);
        if (length <= 0 || static_cast<size_t>(length) == sizeof next) return true;
        std::string link(next, static_cast<size_t>(length));
        target = link[0] == '/' ? link : folder_of(target) + link;
    }
    errno = ELOOP;
    return false;
}

// A target that exists and is no regular file (a device, a pipe) is written
// as it is: renaming over it would replace it.
bool is_no_regular_file(const std::string& target) {
    struct stat st;
    return ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool is_fifo(const std::string& target) {
    struct stat st;
    return ::stat(target.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool replace(const std::string& temporary, const std::string& target) {
    return ::rename(temporary.c_str(), target.c_str()) == 0;
}

bool sync_to_disk(std::FILE* stream) {
    return ::fsync(::fileno(stream)) == 0;
}

client_side::FileIdentity identity_of_stream(std::FILE* stream) {
    struct stat st;
    client_side::FileIdentity identity;
    if (::fstat(::fileno(stream), &st) != 0) return identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.known = true;
    return identity;
}

#endif

} // namespace

OutputFile::~OutputFile() {
    discard();
}

Status OutputFile::open(const std::string& target, int timeout_ms) {
    discard();
    target_ = target;
    if (target == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY); // the file's bytes, not text
#endif
        stream_ = stdout;
        return {};
    }
    int descriptor = -1;
    if (!follow_links(target, target_, descriptor))
        return failure("cannot create " + target + ": its symbolic links form a loop");
    if (descriptor >= 0) return open_descriptor(descriptor, target);
#ifdef _WIN32
    (void)timeout_ms;
    HANDLE handle = INVALID_HANDLE_VALUE;
    switch (open_if_stream(target_, handle)) {
    case TargetIs::stream:
        return open_handle(handle, target);
    case TargetIs::unopenable_device:
        return system_failure("cannot open " + target);
    case TargetIs::file:
        break;
    }
#else
    if (is_no_regular_file(target_)) return open_as_it_is(target, timeout_ms);
#endif
    stream_ = create_temporary(target_, temporary_);
    if (stream_ == nullptr) {
        temporary_.clear();
        return system_failure("cannot create " + target);
    }
    temporary_file_ = identity_of_stream(stream_);
    client_interrupts::remove_on_interrupt(
        client_interrupts::Leftover::partial_output, temporary_, temporary_file_,
        "\nivadi-client: interrupted; " + target + " is left as it was\n");
    return {};
}

Status OutputFile::open_descriptor(int descriptor, const std::string& target) {
#ifdef _WIN32
    (void)descriptor;
    errno = ENOENT;
    return system_failure("cannot open " + target);
#else
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) return system_failure("cannot open " + target);
    if ((flags & O_ACCMODE) == O_RDONLY)
        return failure("cannot write to " + target + ": it is open for reading only");
    int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    stream_ = copy >= 0 ? ::fdopen(copy, "wb") : nullptr; // "w" truncates nothing here
    if (stream_ != nullptr) return {};
    Status status = system_failure("cannot open " + target);
    if (copy >= 0) ::close(copy);
    return status;
#endif
}

#ifdef _WIN32
Status OutputFile::open_handle(void* handle, const std::string& target) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
    stream_ = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (stream_ != nullptr) return {};
    Status status = system_failure("cannot open " + target);
    if (fd >= 0) _close(fd);
    if (fd < 0) CloseHandle(handle);
    return status;
}
#else
Status OutputFile::open_as_it_is(const std::string& target, int timeout_ms) {
    // Opening a FIFO for writing waits for a reader: it is tried without
    // waiting, again and again until the timeout.
    const bool fifo = is_fifo(target_);
    const int retry_ms = 10;
    int fd = -1;
    for (int waited = 0;; waited += retry_ms) {
        fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || !fifo || errno != ENXIO || waited >= timeout_ms) break;
        ::usleep(retry_ms * 1000);
    }
    if (fd < 0 && fifo && errno == ENXIO)
        return failure(
            client_side::formatted("cannot open %s: no program opened it for reading within %g s",
                                   target.c_str(), timeout_ms / 1000.0));
    if (fd < 0) return system_failure("cannot open " + target);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); // the writes wait as for any file
    stream_ = ::fdopen(fd, "wb");
    if (stream_ != nullptr) return {};
    Status status = system_failure("cannot open " + target);
    ::close(fd);
    return status;
}
#endif

Status OutputFile::commit() {
    if (stream_ == nullptr) return failure("no output is open");
    if (stream_ == stdout) {
        stream_ = nullptr;
        return std::fflush(stdout) == 0 ? Status{} : system_failure("cannot write the output");
    }
    bool written = std::fflush(stream_) == 0 && (temporary_.empty() || sync_to_disk(stream_));
    int error = errno;
    if (std::fclose(stream_) != 0 && written) {
        written = false;
        error = errno;
    }
    stream_ = nullptr;
    errno = error;
    Status status;
    if (!written)
        status = system_failure("cannot write " + target_);
    else if (!temporary_.empty() && !replace(temporary_, target_))
        status = system_failure("cannot replace " + target_);
    else
        temporary_.clear(); // it is the target now
    discard();
    return status;
}

void OutputFile::discard() {
    if (stream_ != nullptr && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) client_side::remove_if_same(temporary_.c_str(), temporary_file_);
    client_interrupts::keep(client_interrupts::Leftover::partial_output);
    temporary_.clear();
}

} // namespace client_output
