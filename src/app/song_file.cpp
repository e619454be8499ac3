/*
 * Loads a song by path in one pass: the bytes are read whole, checked for the source magic, then
 * either compiled in memory or validated and moved out unchanged. The caller's image is assigned
 * only on the two success paths, so a failed load leaves the previous one as it was.
 */
#include "app/song_file.h"

#include <algorithm>
#include <string_view>

#include "source/file_io.h"
#include "song/song.h"
#include "source/printable.h"
#include "source/song_source.h"

namespace qolv {

namespace {

// Judges only the first 4096 bytes. Bytes of 0x80 and up pass, so UTF-8 text counts as text; the
// answer only decides whether a hint is added.
bool looksLikeText(const std::vector<uint8_t>& bytes) {
    const size_t n = std::min<size_t>(bytes.size(), 4096);
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0 || (b < 0x20 && b != '\n' && b != '\r' && b != '\t')) return false;
    }
    return true;
}

// The reader's message with the file's name first, as every other message about the song has it:
// "cannot open PATH: why" becomes "PATH: cannot open: why".
std::string nameFirst(const std::string& path, const std::string& message) {
    const std::string named = " " + path;
    const size_t at = message.find(named);
    if (at == std::string::npos || message.rfind(path + ":", 0) == 0) return message;
    std::string rest = message;
    rest.erase(at, named.size());
    return path + ": " + rest;
}

}  // namespace

bool isSongSource(const std::vector<uint8_t>& bytes) {
    size_t i = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    static const char magic[] = "qolv-song";
    // sizeof counts the terminating NUL, so 9 characters are compared. i never passes
    // bytes.size(), so the subtraction cannot wrap.
    return bytes.size() - i >= sizeof magic - 1 && std::equal(magic, magic + sizeof magic - 1, bytes.begin() + i);
}

bool readSongFile(const std::string& path, std::vector<uint8_t>& image, std::vector<std::string>& watched,
                  std::string& error, const std::vector<std::string>& allowedFolders) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, error, MaxImageFileBytes, "a song")) {
        error = printable(nameFirst(path, error));
        return false;
    }
    watched.assign(1, path);
    if (isSongSource(bytes)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        CompiledSong song = compileSongSource(text, path, samplesBeside(path, allowedFolders));
        // Done before song.ok is looked at, so that a failed compile still adds its sample files
        // to the list.
        for (std::string& file : song.sampleFiles)
            if (std::find(watched.begin(), watched.end(), file) == watched.end()) watched.push_back(std::move(file));
        if (!song.ok) {
            // Needs at least one error whenever ok is false: front() of an empty vector is
            // undefined.
            error = song.errors.front().text();
            return false;
        }
        image = std::move(song.image);
        return true;
    }
    // An empty reason means the image is accepted; an empty file never reaches validateImage.
    const std::string reason = bytes.empty() ? std::string("the file is empty") : validateImage(bytes.data(), bytes.size());
    if (!reason.empty()) {
        error = printable(path) + ": cannot load song: " + printable(reason);
        if (looksLikeText(bytes))
            error += " (this is text, not a song image; a song source begins with 'qolv-song 1')";
        return false;
    }
    image = std::move(bytes);
    return true;
}

}  // namespace qolv
