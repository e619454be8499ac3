/*
 * Reads whole files into memory and writes output so that a regular file appears under its name
 * only when complete. OutputFile::open creates a temporary file beside the final target, write
 * appends to it, and commit flushes it and renames it into place; leaving out commit discards it.
 * Standard output, character devices and FIFOs are written directly instead, with no rename. The
 * temporary paths are also kept in a static table shared with a signal handler, which removes them
 * when the process is stopped.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace qolv {

// Reads errno, so it must be called before any cleanup, such as close, that could overwrite the
// value.
std::string describeErrno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The path "-" reads standard input, which is left open afterwards. The output vector is replaced,
// not appended to, once the path has been opened and found not to be a directory.
bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error, size_t maxBytes) {
    const bool isStdin = path == "-";
    const std::string name = isStdin ? std::string("standard input") : path;
    int fd = isStdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = describeErrno("cannot open", name);
        return false;
    }
    auto closeFd = [&] {
        if (!isStdin) ::close(fd);
    };
    struct stat st {};
    // Opening a directory read-only succeeds, so it is caught here to give a plain message before
    // the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot read " + name + ": it is a directory";
        closeFd();
        return false;
    }
    out.clear();
    uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = describeErrno("cannot read", name);
            closeFd();
            return false;
        }
        if (n == 0) break;
        // Checked before the bytes are stored, so the vector never grows past maxBytes. A file of
        // exactly maxBytes is accepted.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            error = "cannot read " + name + ": larger than " + std::to_string(maxBytes) + " bytes";
            closeFd();
            out.clear();
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    closeFd();
    return true;
}

namespace {

// write may take only part of the data, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated.
bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of nothing sets no errno; EIO gives the caller a reason to print, and returning
        // prevents an endless loop.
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
// The path is a fixed array because a signal handler may not allocate or touch a string that is
// being changed.
struct PendingTemp {
    std::atomic<bool> used{false};
    char path[PendingPathBytes];
};
PendingTemp pendingTemps[PendingSlots];
std::atomic<bool> handlersInstalled{false};

// Uses only calls permitted in a signal handler. Restoring the default action and raising the
// signal again makes the process end by that signal, so its parent sees the true cause.
void removePendingAndReraise(int sig) {
    for (auto& slot : pendingTemps)
        if (slot.used.load()) ::unlink(slot.path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The exchange lets only the first call install anything. A signal that was already ignored stays
// ignored, as SIGHUP is under nohup.
void installCleanupHandlers() {
    if (handlersInstalled.exchange(true)) return;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = removePendingAndReraise;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

// Returns the slot index, or -1 when the path is too long or every slot is taken. The longest path
// that fits has 4095 bytes, leaving one for the terminating zero.
int registerPending(const std::string& path) {
    if (path.size() >= PendingPathBytes) return -1;
    installCleanupHandlers();
    for (int i = 0; i < PendingSlots; ++i) {
        if (pendingTemps[i].used.load()) continue;
        std::memcpy(pendingTemps[i].path, path.c_str(), path.size() + 1);
        pendingTemps[i].used.store(true);
        return i;
    }
    return -1;
}

void unregisterPending(const std::string& path) {
    for (auto& slot : pendingTemps)
        if (slot.used.load() && path == slot.path) slot.used.store(false);
}

// The file a path names once every symbolic link on it is followed: the last link's final
// target (which need not exist yet), or the path itself when it is no link. Relative link
// contents are taken from the link's own directory, as the system takes them.
bool finalTarget(const std::string& path, std::string& target, std::string& error) {
    std::string p = path;
    // Forty links in a row still resolve, since the last round looks at the target itself; a
    // longer chain or a loop ends in the error below.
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
        // readlink cuts a long target without reporting it, so a completely filled buffer is
        // treated as cut off.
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
        // A link "out/latest" holding "v2.bin" becomes "out/v2.bin", while one holding
        // "/data/v2.bin" replaces the path entirely.
        p = next[0] == '/' || slash == std::string::npos ? next : p.substr(0, slash + 1) + next;
    }
    error = "cannot write " + path + ": too many levels of symbolic links";
    return false;
}

// The mask can be read only by setting it, so it is set to 0 and put back at once. mkstemp creates
// files private to the owner; this gives the usual mode instead, 0644 for a mask of 022.
mode_t creationMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

// Opening again first discards any output not yet committed.
bool OutputFile::open(const std::string& path, std::string& error) {
    abandon();
    path_ = path;
    target_ = path;
    if (path.empty()) {
        error = "no output path given";
        return false;
    }
    if (path == "-") {
        // Descriptor 1 belongs to the whole process, so commit and abandon both leave it open.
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
    // A failing stat is not an error here, because the target may not exist yet.
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "cannot write " + path + ": it is a directory";
            return false;
        }
        // Renaming a file over a device or FIFO would replace the node itself, so these are opened
        // and written directly.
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
    // A trailing slash would leave an empty file name below. The target is never empty at this
    // point, as empty paths and empty links were refused earlier.
    if (target.back() == '/') {
        error = "cannot write " + path + ": it is a directory";
        return false;
    }
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // For "out/song.wav" this gives "out/.song.wav.tmp-XXXXXX"; mkstemp then overwrites the X's in
    // place, so tmp holds the real name when it is registered.
    std::string tmp = dir + "." + base + ".tmp-XXXXXX";
    // A stop signal between creating the file and registering it would leave it behind: hold
    // the signals back until the handler knows the file.
    installCleanupHandlers();
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &old);
    int fd = ::mkstemp(tmp.data());
    if (fd >= 0) registerPending(tmp);
    // Saved because restoring the signal mask may change errno before the message is built.
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        errno = saved;
        error = describeErrno("cannot create", path);
        return false;
    }
    ::fchmod(fd, creationMode());
    fd_ = fd;
    tmpPath_ = tmp;
    stream_ = false;
    return true;
}

// After a failure the file stays open with whatever was already written, so the caller must not
// commit it.
bool OutputFile::write(const void* data, size_t size, std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + path_ + ": not open";
        return false;
    }
    if (!writeAll(fd_, data, size)) {
        error = describeErrno("cannot write", path_ == "-" ? std::string("standard output") : path_);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + path_ + ": not open";
        return false;
    }
    const std::string name = path_ == "-" ? std::string("standard output") : path_;
    // A stream has nothing to rename. Closing can still report a late write error, and standard
    // output is only let go of, not closed.
    if (stream_) {
        bool ok = true;
        if (fd_ != 1) {
            ok = ::close(fd_) == 0;
            if (!ok) error = describeErrno("cannot write", name);
        }
        fd_ = -1;
        return ok;
    }
    // Flushed before the rename, so that the final name does not come to point at data that has
    // not reached the disk.
    bool ok = ::fsync(fd_) == 0;
    if (!ok) error = describeErrno("cannot write", name);
    // close can fail as well, but an earlier fsync error is the one kept in the message.
    if (::close(fd_) != 0 && ok) {
        ok = false;
        error = describeErrno("cannot write", name);
    }
    // Cleared before any call to abandon, which would otherwise close the same descriptor twice.
    fd_ = -1;
    if (ok && ::rename(tmpPath_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = describeErrno("cannot rename the finished output to", name);
    }
    if (!ok) {
        abandon();
        return false;
    }
    // Unregistered only after the rename: a signal in between merely tries to remove a name that
    // is gone, while the reverse order could leave the temporary file behind.
    unregisterPending(tmpPath_);
    tmpPath_.clear();
    return true;
}

// May be called repeatedly; after a successful commit both the descriptor and the temporary path
// are cleared, so nothing is closed or removed.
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

}  // namespace qolv
