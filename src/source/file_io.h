// File helpers shared by the tools: whole-file reads and atomic writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qolv {

// The largest files the readers accept (docs/song-format.md, "Limits"):
// an image, as the library takes one;
constexpr size_t MaxImageFileBytes = size_t(1) << 30;
// a song source: room for the largest song of one note column per track, every cell full
// (11.6 MB as the source writer writes it);
constexpr size_t MaxSourceFileBytes = size_t(16) << 20;
// a sample file: the longest zone (16777216 frames) as 32-bit stereo, and 1 MiB of headers.
constexpr size_t MaxSampleFileBytes = (size_t(1) << 27) + (size_t(1) << 20);
constexpr size_t DefaultMaxFileBytes = MaxImageFileBytes;

// Reads a whole regular file ("-" is standard input, read up to maxBytes whatever it is). The
// file's type and size are checked before anything is read: a directory, a device, a FIFO or a
// socket is refused at once (opening never waits for a FIFO's writer), and so is a file larger
// than maxBytes, without reading it. On failure sets error to a one-line reason that names the
// file and, for the size, `what` it was read as ("a song source").
bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error,
              size_t maxBytes = DefaultMaxFileBytes, const char* what = "a file");

// Writes a whole file atomically through an OutputFile: a temporary file beside it (beside the
// final target, for a symbolic link), flushed, then renamed over it.
// "-" writes to standard output. On failure nothing is left behind and error says why.
bool writeFileAtomic(const std::string& path, const void* data, size_t size, std::string& error);

// An output that appears whole or not at all.
//
// For a regular file (or a path that does not exist yet) the bytes go to a temporary file in
// the target's directory, which commit() flushes and renames over the target; until then the
// target is untouched, and abandoning the output (destructor, failure, any catchable signal
// that ends the process: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, ...) removes the temporary
// file. A file replaced keeps its permission bits, and its owner and group where the process
// may set them (root; or the group alone, for a group the owner is in). The rename gives the
// path a new file: other hard links to the replaced file keep its old contents. "-" is standard output; an existing character device or FIFO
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
    // The output in messages: the path, and the file written when a link leads elsewhere.
    std::string shownName() const;
    std::string path_;
    std::string target_;
    std::string tmpPath_;
    int fd_ = -1;
    bool stream_ = false;
    bool replaced_ = false;  // an existing regular file is replaced
};

// Creates a directory from a mkdtemp template (ending in XXXXXX, replaced in place) that a
// stop signal removes, with the files in it, until releaseTemporaryDirectory; on failure error
// names shownAs. The directory is for files only.
bool makeTemporaryDirectory(std::string& pathTemplate, std::string& error, const std::string& shownAs);
// The directory is put in place or removed: signals leave it alone from now on.
void releaseTemporaryDirectory(const std::string& path);

// The standard message for a failed system call on a path: "what path: strerror(errno)".
std::string describeErrno(const std::string& what, const std::string& path);

}  // namespace qolv
