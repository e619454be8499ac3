#include "source/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

namespace qolv {

std::string describeErrno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

namespace {

// Why a file of this type is not read as a whole file, or null for a regular file.
const char* unreadableType(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    if (S_ISFIFO(mode)) return "it is a FIFO (named pipe), not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

std::string tooLarge(const std::string& name, uint64_t size, size_t maxBytes, const char* what) {
    std::string text = "cannot read " + name + ": ";
    if (size > 0) text += std::to_string(size) + " bytes, ";
    return text + "more than the " + std::to_string(maxBytes) + " bytes " + what + " may have";
}

}  // namespace

bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error, size_t maxBytes,
              const char* what) {
    out.clear();
    const bool isStdin = path == "-";
    const std::string name = isStdin ? std::string("standard input") : path;
    struct stat st {};
    // The type first, from the name: a device is not even opened.
    if (!isStdin && ::stat(path.c_str(), &st) == 0) {
        if (const char* why = unreadableType(st.st_mode)) {
            error = "cannot read " + name + ": " + why;
            return false;
        }
        if (static_cast<uint64_t>(st.st_size) > maxBytes) {
            error = tooLarge(name, static_cast<uint64_t>(st.st_size), maxBytes, what);
            return false;
        }
    }
    // O_NONBLOCK: a FIFO put in the file's place since cannot hold the open; the check below
    // then refuses it.
    int fd = isStdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = describeErrno("cannot open", name);
        return false;
    }
    auto closeFd = [&] {
        if (!isStdin) ::close(fd);
    };
    if (::fstat(fd, &st) != 0) {
        error = describeErrno("cannot read", name);
        closeFd();
        return false;
    }
    if (!isStdin || S_ISDIR(st.st_mode)) {
        if (const char* why = unreadableType(st.st_mode)) {
            error = "cannot read " + name + ": " + why;
            closeFd();
            return false;
        }
    }
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > maxBytes) {
            error = tooLarge(name, static_cast<uint64_t>(st.st_size), maxBytes, what);
            closeFd();
            return false;
        }
        try {
            out.reserve(static_cast<size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            error = "cannot read " + name + ": not enough memory for its " + std::to_string(st.st_size) + " bytes";
            closeFd();
            return false;
        }
    }
    if (!isStdin) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = describeErrno("cannot read", name);
            closeFd();
            out.clear();
            return false;
        }
        if (n == 0) break;
        // A file that grows while it is read, or standard input, is still held to the limit.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            error = tooLarge(name, 0, maxBytes, what);
            closeFd();
            out.clear();
            out.shrink_to_fit();
            return false;
        }
        try {
            out.insert(out.end(), buf, buf + n);
        } catch (const std::bad_alloc&) {
            error = "cannot read " + name + ": not enough memory after " + std::to_string(out.size()) + " bytes";
            closeFd();
            out = {};
            return false;
        }
    }
    closeFd();
    return true;
}

namespace {

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Temporary files that a signal must not leave behind. The handler only reads these slots,
// and a slot's path is complete before the slot is marked in use.
constexpr int PendingSlots = 8;
constexpr size_t PendingPathBytes = 4096;
struct PendingTemp {
    std::atomic<bool> used{false};
    char path[PendingPathBytes];
};
PendingTemp pendingTemps[PendingSlots];
PendingTemp pendingDirs[PendingSlots];  // temporary directories, removed with the files in them
std::atomic<bool> handlersInstalled{false};

// Every signal whose default action ends the process and that a program may catch, but the
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL), which the sanitizers and the debugger keep.
constexpr int StopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGPIPE,   SIGALRM, SIGTERM,
                               SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO};

// Removes the files of a directory and the directory, with system calls alone (a signal
// handler may not use opendir, which allocates). The directories made here hold files only.
void removeDirectoryNow(const char* path) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                unsigned short length;
                std::memcpy(&length, buf + at + 16, sizeof length);
                const char* name = buf + at + 19;
                if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                    ::unlinkat(fd, name, 0);
                at += length;
            }
        }
        ::close(fd);
    }
#endif
    ::rmdir(path);  // elsewhere (no getdents64) only an empty directory goes
}

void removePendingAndReraise(int sig) {
    const int saved = errno;
    for (auto& slot : pendingTemps)
        if (slot.used.load()) ::unlink(slot.path);
    for (auto& slot : pendingDirs)
        if (slot.used.load()) removeDirectoryNow(slot.path);
    errno = saved;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void installCleanupHandlers() {
    if (handlersInstalled.exchange(true)) return;
    for (int sig : StopSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = removePendingAndReraise;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

int registerPending(const std::string& path, PendingTemp (&slots)[PendingSlots] = pendingTemps) {
    if (path.size() >= PendingPathBytes) return -1;
    installCleanupHandlers();
    for (int i = 0; i < PendingSlots; ++i) {
        if (slots[i].used.load()) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].used.store(true);
        return i;
    }
    return -1;
}

void unregisterPending(const std::string& path, PendingTemp (&slots)[PendingSlots] = pendingTemps) {
    for (auto& slot : slots)
        if (slot.used.load() && path == slot.path) slot.used.store(false);
}

// Blocks the stop signals until the guard ends: a file made meanwhile is known to the handler
// before a signal can arrive.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        installCleanupHandlers();
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : StopSignals) sigaddset(&stops, sig);
        ::sigprocmask(SIG_BLOCK, &stops, &old_);
    }
    ~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t old_;
};

// The file a path names once every symbolic link on it is followed: the last link's final
// target (which need not exist yet), or the path itself when it is no link. Relative link
// contents are taken from the link's own directory, as the system takes them.
bool finalTarget(const std::string& path, std::string& target, std::string& error) {
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = p;
            return true;
        }
        std::string next(4096, '\0');
        const ssize_t n = ::readlink(p.c_str(), next.data(), next.size());
        if (n < 0) {
            error = describeErrno("cannot read the link", p);
            return false;
        }
        if (static_cast<size_t>(n) >= next.size()) {
            error = "cannot read the link " + p + ": its target is too long";
            return false;
        }
        next.resize(static_cast<size_t>(n));
        if (next.empty()) {
            error = "cannot write " + path + ": the link " + p + " is empty";
            return false;
        }
        const size_t slash = p.rfind('/');
        p = next[0] == '/' || slash == std::string::npos ? next : p.substr(0, slash + 1) + next;
    }
    error = "cannot write " + path + ": too many levels of symbolic links";
    return false;
}

mode_t creationMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

std::string OutputFile::shownName() const {
    if (path_ == "-") return "standard output";
    return target_ == path_ ? path_ : path_ + " (the link's target " + target_ + ")";
}

bool OutputFile::open(const std::string& path, std::string& error) {
    abandon();
    path_ = path;
    target_ = path;
    if (path.empty()) {
        error = "no output path given";
        return false;
    }
    if (path == "-") {
        fd_ = 1;
        stream_ = true;
        return true;
    }
    // Through a symbolic link the link's target is written and the link stays; the temporary
    // file goes beside the final target, so that the rename stays within its file system.
    std::string target;
    if (!finalTarget(path, target, error)) return false;
    target_ = target;
    struct stat st {};
    replaced_ = false;
    if (::stat(target.c_str(), &st) == 0) {
        replaced_ = S_ISREG(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            error = "cannot write " + path + ": it is a directory";
            return false;
        }
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                error = describeErrno("cannot open", path);
                return false;
            }
            stream_ = true;
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "cannot write " + path + ": not a regular file";
            return false;
        }
    }
    if (target.back() == '/') {
        error = "cannot write " + path + ": it is a directory";
        return false;
    }
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = dir + "." + base + ".tmp-XXXXXX";
    // A stop signal between creating the file and registering it would leave it behind: hold
    // the signals back until the handler knows the file.
    int fd, saved;
    {
        StopSignalsHeld held;
        fd = ::mkstemp(tmp.data());
        saved = errno;
        if (fd >= 0) registerPending(tmp);
    }
    if (fd < 0) {
        errno = saved;
        error = describeErrno("cannot create a temporary file beside", target == path ? path : path + " (the link's target " + target + ")");
        return false;
    }
    // A file replaced keeps its permissions, and its owner and group where this process may
    // give them (root, or the owner for a group it is in); a new file gets the usual mode.
    if (replaced_) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        ::fchmod(fd, creationMode());
    }
    fd_ = fd;
    tmpPath_ = tmp;
    stream_ = false;
    return true;
}

bool OutputFile::write(const void* data, size_t size, std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + path_ + ": not open";
        return false;
    }
    if (!writeAll(fd_, data, size)) {
        error = describeErrno("cannot write", shownName());
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + path_ + ": not open";
        return false;
    }
    const std::string name = shownName();
    if (stream_) {
        bool ok = true;
        if (fd_ != 1) {
            ok = ::close(fd_) == 0;
            if (!ok) error = describeErrno("cannot write", name);
        }
        fd_ = -1;
        return ok;
    }
    bool ok = ::fsync(fd_) == 0;
    if (!ok) error = describeErrno("cannot write", name);
    if (::close(fd_) != 0 && ok) {
        ok = false;
        error = describeErrno("cannot write", name);
    }
    fd_ = -1;
    if (ok && ::rename(tmpPath_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = describeErrno("cannot rename the finished output to", name);
    }
    if (!ok) {
        abandon();
        return false;
    }
    unregisterPending(tmpPath_);
    tmpPath_.clear();
    return true;
}

void OutputFile::abandon() {
    if (fd_ >= 0 && fd_ != 1) ::close(fd_);
    fd_ = -1;
    if (!tmpPath_.empty()) {
        ::unlink(tmpPath_.c_str());
        unregisterPending(tmpPath_);
        tmpPath_.clear();
    }
}

bool writeFileAtomic(const std::string& path, const void* data, size_t size, std::string& error) {
    OutputFile out;
    if (!out.open(path, error)) return false;
    if (!out.write(data, size, error)) return false;  // the destructor removes the temporary file
    return out.commit(error);
}

bool makeTemporaryDirectory(std::string& pathTemplate, std::string& error, const std::string& shownAs) {
    char* made;
    int saved;
    {
        StopSignalsHeld held;
        made = ::mkdtemp(pathTemplate.data());
        saved = errno;
        if (made) registerPending(pathTemplate, pendingDirs);
    }
    if (!made) {
        errno = saved;
        error = describeErrno("cannot create", shownAs);
        return false;
    }
    return true;
}

void releaseTemporaryDirectory(const std::string& path) { unregisterPending(path, pendingDirs); }

}  // namespace qolv
