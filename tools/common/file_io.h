// File helpers shared by the tools: whole-file reads and atomic writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qolv {

// Largest file readFile accepts unless told otherwise.
constexpr size_t DefaultMaxFileBytes = size_t(1) << 30;

// Reads a whole file ("-" is standard input). On failure sets error to a one-line reason
// (missing file, a directory, a read error, larger than maxBytes).
bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error,
              size_t maxBytes = DefaultMaxFileBytes);

// Writes a whole file atomically through an OutputFile: a temporary file beside it (beside the
// final target, for a symbolic link), flushed, then renamed over it.
// "-" writes to standard output. On failure nothing is left behind and error says why.
bool writeFileAtomic(const std::string& path, const void* data, size_t size, std::string& error);

// An output that appears whole or not at all.
//
// For a regular file (or a path that does not exist yet) the bytes go to a temporary file in
// the target's directory, which commit() flushes and renames over the target; until then the
// target is untouched, and abandoning the output (destructor, failure, SIGINT/SIGTERM/SIGHUP)
// removes the temporary file. "-" is standard output; an existing character device or FIFO
// (/dev/null, a pipe) is written directly. Those two are streams: they cannot seek, and what
// was written before a failure has already left.
//
// A path that is a symbolic link (or a chain of them) writes the link's final target, created
// when it does not exist yet; the links stay as they are. The temporary file is made beside
// that target, so the rename over it is as atomic as for a plain path.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the output; on failure error says why and nothing was created.
    bool open(const std::string& path, std::string& error);
    // Writes all of data; on failure error says why (for example a full disk).
    bool write(const void* data, size_t size, std::string& error);
    // Flushes and puts the file in place. After a failure the target is as it was.
    bool commit(std::string& error);
    // Removes the temporary file, if any; the target stays as it was.
    void abandon();

    int fd() const { return fd_; }
    bool isStream() const { return stream_; }
    const std::string& path() const { return path_; }
    // The file written: path() with its symbolic links followed.
    const std::string& target() const { return target_; }

private:
    std::string path_;
    std::string target_;
    std::string tmpPath_;
    int fd_ = -1;
    bool stream_ = false;
};

// The standard message for a failed system call on a path: "what path: strerror(errno)".
std::string describeErrno(const std::string& what, const std::string& path);

}  // namespace qolv
