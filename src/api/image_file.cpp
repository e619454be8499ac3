// Reading a song image from a file: the file is looked at before it is read, so that neither a
// device nor a FIFO nor a huge file costs more than a stat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api/song_handle.h"

namespace qolv_api {

namespace {

// strerror_r is thread-safe; the GNU one returns the text (not always in the buffer), the POSIX
// one (musl's, the browser build's) a code with the text in the buffer. Either is taken here,
// by its return type.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* strerrorText(const char* result, const char*) { return result; }

std::string errnoText(int code) {
    char buffer[256] = {};
    return strerrorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Refuses what is not a regular file of at most QOLV_MAX_FILE_BYTES.
int checkKind(const std::string& name, const struct stat& st, qolv_error* err) {
    if (!S_ISREG(st.st_mode)) {
        report(err, QOLV_ERROR_FILE, name + ": " + kindOf(st.st_mode) + ", not a song image file");
        return QOLV_ERROR_FILE;
    }
    if (static_cast<unsigned long long>(st.st_size) > QOLV_MAX_FILE_BYTES) {
        report(err, QOLV_ERROR_FILE,
               name + ": " + std::to_string(st.st_size) + " bytes, larger than " + std::to_string(QOLV_MAX_FILE_BYTES) +
                   ", too large for a song image");
        return QOLV_ERROR_FILE;
    }
    return QOLV_OK;
}

}  // namespace

int readImageFile(const char* path, std::vector<uint8_t>& bytes, qolv_error* err) {
    const std::string name = path;
    // A look before the open, so that no device is opened (an open may act on some); the
    // fstat after it sees the file that was opened.
    struct stat before {};
    if (::stat(path, &before) == 0 && checkKind(name, before, err) != QOLV_OK) return QOLV_ERROR_FILE;
    // O_NONBLOCK: opening a FIFO with no writer returns at once (and is then refused below).
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        report(err, QOLV_ERROR_FILE, name + ": cannot open: " + errnoText(errno));
        return QOLV_ERROR_FILE;
    }
    FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        report(err, QOLV_ERROR_FILE, name + ": cannot read: " + errnoText(errno));
        return QOLV_ERROR_FILE;
    }
    if (checkKind(name, st, err) != QOLV_OK) return QOLV_ERROR_FILE;
    if (st.st_size == 0) {
        report(err, QOLV_ERROR_IMAGE, name + ": the file is empty");
        return QOLV_ERROR_IMAGE;
    }
    // The size is what fstat said; a file that grows meanwhile is read to that size, one that
    // shrinks is read to its end.
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            report(err, QOLV_ERROR_FILE, name + ": cannot read: " + errnoText(errno));
            return QOLV_ERROR_FILE;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (bytes.empty()) {
        report(err, QOLV_ERROR_IMAGE, name + ": the file is empty");
        return QOLV_ERROR_IMAGE;
    }
    return QOLV_OK;
}

}  // namespace qolv_api
