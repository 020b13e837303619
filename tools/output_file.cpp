// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <cerrno>
#include <csignal>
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

using client_link::failure;
using client_link::Status;

namespace {

Status system_failure(const std::string& what) {
    return failure(what + ": " + std::strerror(errno));
}

// The temporary file that an interrupt must remove, kept where a signal
// handler can reach it without allocating.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;
char interrupt_notice[4200];

void arm(const std::string& temporary, const std::string& target) {
    std::snprintf(pending_path, sizeof pending_path, "%s", temporary.c_str());
    std::snprintf(interrupt_notice, sizeof interrupt_notice,
                  "\nivadi-client: interrupted; %s is left as it was\n", target.c_str());
    pending = 1;
}

void disarm() {
    pending = 0;
}

// The folder part of path with its separator ("" for a bare name).
std::string folder_of(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? "" : path.substr(0, at + 1);
}

std::string name_of(const std::string& path) {
    return path.substr(folder_of(path).size());
}

#ifdef _WIN32

// The console's Ctrl-C and Ctrl-Break run here, on a thread of their own,
// while the transfer goes on; the file was opened to allow deleting it
// meanwhile, and it goes when the process ends and closes it.
BOOL WINAPI on_console_interrupt(DWORD) {
    if (pending != 0) {
        DeleteFileA(pending_path);
        _write(2, interrupt_notice, static_cast<unsigned>(std::strlen(interrupt_notice)));
    }
    return FALSE; // the default handling then ends the process
}

std::FILE* create_temporary(const std::string& target, std::string& temporary) {
    static bool handler_set = SetConsoleCtrlHandler(on_console_interrupt, TRUE) != 0;
    (void)handler_set;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary = folder_of(target) + "." + name_of(target) + ".ivadi-" +
                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        HANDLE handle =
            CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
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

bool write_directly(const std::string&, std::string&) {
    return false;
}

bool replace(const std::string& temporary, const std::string& target) {
    if (MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}

bool sync_to_disk(std::FILE*) {
    return true;
}

#else

void on_interrupt(int signal_number) {
    if (pending != 0) {
        ::unlink(pending_path);
        ssize_t ignored = ::write(2, interrupt_notice, std::strlen(interrupt_notice));
        (void)ignored;
    }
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

// The mode that the target keeps: its own when it exists, else what a new
// file gets under the umask.
mode_t mode_for(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::FILE* create_temporary(const std::string& target, std::string& temporary) {
    catch_interrupts();
    temporary = folder_of(target) + "." + name_of(target) + ".ivadi-XXXXXX";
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

// A target that exists and is no regular file (a device, a pipe) is written
// as it is: renaming over it would replace it. A symbolic link is followed,
// so that the file it names is replaced, not the link.
bool write_directly(const std::string& given, std::string& target) {
    struct stat st;
    if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(given.c_str(), resolved) != nullptr) target = resolved;
    }
    return ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool replace(const std::string& temporary, const std::string& target) {
    return ::rename(temporary.c_str(), target.c_str()) == 0;
}

bool sync_to_disk(std::FILE* stream) {
    return ::fsync(::fileno(stream)) == 0;
}

#endif

} // namespace

OutputFile::~OutputFile() {
    discard();
}

Status OutputFile::open(const std::string& target) {
    discard();
    target_ = target;
    if (target == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY); // the file's bytes, not text
#endif
        stream_ = stdout;
        return {};
    }
    if (write_directly(target, target_)) {
        stream_ = std::fopen(target_.c_str(), "wb");
        return stream_ != nullptr ? Status{} : system_failure("cannot open " + target);
    }
    stream_ = create_temporary(target_, temporary_);
    if (stream_ == nullptr) {
        temporary_.clear();
        return system_failure("cannot create " + target);
    }
    arm(temporary_, target);
    return {};
}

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
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    disarm();
    temporary_.clear();
}

} // namespace client_output
