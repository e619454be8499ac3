#include "app/song_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "file_io.h"
#include "song/image_model.h"
#include "song/song.h"
#include "song_source.h"

namespace {

bool looksLikeText(const std::vector<uint8_t>& bytes) {
    const size_t n = std::min<size_t>(bytes.size(), 4096);
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0 || (b < 0x20 && b != '\n' && b != '\r' && b != '\t')) return false;
    }
    return true;
}

}  // namespace

bool isSongSource(const std::vector<uint8_t>& bytes) {
    size_t i = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    static const char magic[] = "qolv-song";
    return bytes.size() - i >= sizeof magic - 1 && std::equal(magic, magic + sizeof magic - 1, bytes.begin() + i);
}

bool compileSongSource(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
    ImageDesc desc;
    if (!readSongSource(path, desc, error)) return false;
    try {
        image = writeImage(desc);
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    ImageDesc check;
    const std::string reason = parseImage(image.data(), image.size(), check);
    if (!reason.empty()) {
        error = path + ": the compiled image is not valid: " + reason;
        return false;
    }
    return true;
}

std::vector<std::string> namedFiles(const std::string& sourcePath, const std::vector<uint8_t>& source) {
    namespace fs = std::filesystem;
    fs::path base = fs::path(sourcePath).parent_path();
    std::vector<std::string> files;
    size_t i = 0;
    const size_t n = source.size();
    while (i < n) {
        const uint8_t b = source[i];
        if (b == ';') {  // a comment, to the end of the line
            while (i < n && source[i] != '\n') ++i;
            continue;
        }
        if (b != '"') {
            ++i;
            continue;
        }
        std::string text;
        for (++i; i < n && source[i] != '"' && source[i] != '\n'; ++i) {
            if (source[i] == '\\' && i + 1 < n) ++i;
            text += static_cast<char>(source[i]);
        }
        ++i;
        if (text.empty()) continue;
        fs::path p(text);
        if (p.is_relative()) p = base / p;
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            std::find(files.begin(), files.end(), p.string()) == files.end())
            files.push_back(p.string());
    }
    return files;
}

bool readSongFile(const std::string& path, std::vector<uint8_t>& image, std::vector<std::string>& watched,
                  std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, error)) return false;
    watched.assign(1, path);
    if (isSongSource(bytes)) {
        const std::vector<std::string> named = namedFiles(path, bytes);
        watched.insert(watched.end(), named.begin(), named.end());
        return compileSongSource(path, image, error);
    }
    const std::string reason = bytes.empty() ? std::string("the file is empty") : validateImage(bytes.data(), bytes.size());
    if (!reason.empty()) {
        error = path + ": cannot load song: " + reason;
        if (looksLikeText(bytes))
            error += " (this is text, not a song image; a song source begins with 'qolv-song 1')";
        return false;
    }
    image = std::move(bytes);
    return true;
}
