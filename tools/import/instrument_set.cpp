// Instruments from another song source (--instruments): its instrument blocks, copied as they
// are written, with each sample path made to lead to the same file from the written song.
#include "instrument_set.h"

#include <cstdlib>
#include <set>
#include <sstream>

#include "source/file_io.h"
#include "source/song_source.h"

namespace qolv {

namespace {

std::string firstWord(const std::string& line) {
    const size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == ';') return "";
    const size_t b = line.find_first_of(" \t;", a);
    return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// `file "PATH"` and `gsm-file "PATH"` (without escapes in PATH): the path as seen from the
// written song's folder: relative when the file lies in that folder or below, else absolute,
// with its folder noted in `outside`.
std::string resolvePaths(const std::string& line, const std::string& folder, const std::string& outputFolder,
                         std::set<std::string>& outside) {
    std::string out = line;
    size_t at = 0;
    while ((at = out.find("file \"", at)) != std::string::npos) {
        const size_t open = at + 6;
        const size_t close = out.find('"', open);
        if (close == std::string::npos) break;
        std::string path = out.substr(open, close - open);
        at = close + 1;
        if (path.empty() || path.find('\\') != std::string::npos) continue;
        if (path[0] != '/') path = folder + "/" + path;
        const std::string inside = outputFolder == "/" ? "/" : outputFolder + "/";
        std::string written = path;
        if (path.compare(0, inside.size(), inside) == 0) {
            written = path.substr(inside.size());
        } else {
            outside.insert(path.substr(0, path.rfind('/')));
        }
        out.replace(open, close - open, written);
        at = open + written.size() + 1;
    }
    return out;
}

// The absolute form of a folder (as it is when it cannot be resolved).
std::string absoluteFolder(const std::string& folder) {
    char* resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return folder;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

bool loadInstrumentSet(const std::string& path, const std::string& output, std::string& text, int& count,
                       std::set<std::string>& outside, std::string& error) {
    CompiledSong song = compileSongFile(path);
    if (!song.ok) {
        error = song.errors.empty() ? path + ": not a song source" : song.errors.front().text();
        return false;
    }
    count = static_cast<int>(song.desc.instruments.size());
    if (count == 0) {
        error = path + ": the song has no instruments";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, error)) return false;
    const std::string folder = absoluteFolder(folderOf(path));
    const std::string outputFolder = absoluteFolder(output == "-" ? std::string(".") : folderOf(output));

    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    int depth = 0;
    text.clear();
    while (std::getline(in, line)) {
        const std::string word = firstWord(line);
        if (depth == 0) {
            if (word != "instrument") continue;
            depth = 1;
            text += line + "\n";
            continue;
        }
        if (word == "patch" || word == "zone") ++depth;
        if (word == "end") --depth;
        text += resolvePaths(line, folder, outputFolder, outside) + "\n";
        if (depth == 0) text += "\n";
    }
    return true;
}

}  // namespace qolv
