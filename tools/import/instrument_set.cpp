// Instruments from another song source (--instruments): its instrument blocks, copied as they
// are written, with relative sample paths made absolute so that they resolve from anywhere.
#include "instrument_set.h"

#include <cstdlib>
#include <sstream>

#include "file_io.h"
#include "song_source.h"

namespace qolv {

namespace {

std::string firstWord(const std::string& line) {
    const size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == ';') return "";
    const size_t b = line.find_first_of(" \t;", a);
    return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// `file "PATH"` and `gsm-file "PATH"` with a relative PATH (and no escapes in it) get the folder.
std::string absolutePaths(const std::string& line, const std::string& folder) {
    std::string out = line;
    for (const char* key : {"gsm-file \"", "file \""}) {
        size_t at = 0;
        while ((at = out.find(key, at)) != std::string::npos) {
            if (std::string(key) == "file \"" && at >= 4 && out.compare(at - 4, 4, "gsm-") == 0) {
                at += 6;
                continue;
            }
            const size_t open = at + std::string(key).size();
            const size_t close = out.find('"', open);
            if (close == std::string::npos) break;
            const std::string path = out.substr(open, close - open);
            if (!path.empty() && path[0] != '/' && path.find('\\') == std::string::npos)
                out.replace(open, close - open, folder + "/" + path);
            at = out.find('"', open) + 1;
        }
    }
    return out;
}

}  // namespace

bool loadInstrumentSet(const std::string& path, std::string& text, int& count, std::string& error) {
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
    std::string folder = ".";
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder = path.substr(0, slash == 0 ? 1 : slash);
    if (folder[0] != '/') {
        char* cwd = realpath(folder.c_str(), nullptr);
        if (cwd != nullptr) {
            folder = cwd;
            std::free(cwd);
        }
    }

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
        text += absolutePaths(line, folder) + "\n";
        if (depth == 0) text += "\n";
    }
    return true;
}

}  // namespace qolv
