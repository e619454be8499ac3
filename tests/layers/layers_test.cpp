// The layers of the source tree: each folder includes only its own headers and those of the
// layers below it. A folder's table entry lists the include prefixes it may use; a quoted
// include without a folder is allowed only where the table says so (tools/common's own
// headers, included by their bare names).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "paths.h"

namespace {

namespace fs = std::filesystem;

struct Layer {
    std::string folder;                  // relative to the source tree
    std::vector<std::string> prefixes;   // "song/" allows "song/format.h"
    bool bareNames = false;              // allows "song_source.h"
};

const std::vector<std::string> Core = {"song/", "voice/", "mix/", "sequencer/"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lowest first; each core layer sees only those before it.
const std::vector<Layer> Layers = {
    {"src/song", {"song/"}},
    {"src/voice", {"voice/", "song/"}},
    {"src/mix", {"mix/", "voice/", "song/"}},
    {"src/sequencer", {"sequencer/", "mix/", "voice/", "song/"}},
    {"src/engine", with({"engine/"}, Core)},
    {"src/source", {"source/", "song/"}},
    {"tools/common", {"source/", "song/"}, true},
    {"src/parallel", with({"parallel/", "engine/"}, Core)},
    {"src/api", with({"api/", "qolv/", "engine/", "parallel/"}, Core)},
    {"src/audio_out", with({"audio_out/", "engine/"}, Core)},
    {"src/app", with({"app/", "audio_out/", "engine/", "parallel/", "source/"}, Core)},
    {"plugin", with({"engine/", "source/"}, Core), true},  // and its own headers by their bare names
};

struct Include {
    int line;
    std::string target;
};

// The quoted includes of a source text (system includes, in angle brackets, are not layers).
std::vector<Include> quotedIncludes(const std::string& text) {
    std::vector<Include> found;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 1, "#") != 0) continue;
        const size_t word = line.find_first_not_of(" \t", start + 1);
        if (word == std::string::npos || line.compare(word, 7, "include") != 0) continue;
        const size_t open = line.find('"', word + 7);
        if (open == std::string::npos) continue;
        const size_t close = line.find('"', open + 1);
        if (close == std::string::npos) continue;
        found.push_back({number, line.substr(open + 1, close - open - 1)});
    }
    return found;
}

bool allowed(const Layer& layer, const std::string& target) {
    if (target.find('/') == std::string::npos) return layer.bareNames;
    return std::any_of(layer.prefixes.begin(), layer.prefixes.end(),
                       [&](const std::string& p) { return target.compare(0, p.size(), p) == 0; });
}

// "file:line: includes target" for every include of `text` that the layer may not use.
std::vector<std::string> violations(const Layer& layer, const std::string& file, const std::string& text) {
    std::vector<std::string> out;
    for (const Include& inc : quotedIncludes(text))
        if (!allowed(layer, inc.target))
            out.push_back(file + ":" + std::to_string(inc.line) + ": includes \"" + inc.target + "\"");
    return out;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool isSource(const fs::path& p) {
    static const std::set<std::string> extensions = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"};
    return extensions.count(p.extension().string()) != 0;
}

TEST(Layers, EachFolderIncludesOnlyItselfAndTheLayersBelow) {
    const fs::path root = sourcePath("");
    int files = 0;
    std::vector<std::string> problems;
    for (const Layer& layer : Layers) {
        const fs::path dir = root / layer.folder;
        if (!fs::is_directory(dir)) continue;  // a layer not in this tree (yet)
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file() || !isSource(entry.path())) continue;
            ++files;
            const auto found = violations(layer, fs::relative(entry.path(), root).string(), readText(entry.path()));
            problems.insert(problems.end(), found.begin(), found.end());
        }
    }
    // The core is there: a wrong root would otherwise pass by reading nothing.
    for (const char* core : {"src/song", "src/voice", "src/mix", "src/sequencer", "src/engine"})
        EXPECT_TRUE(fs::is_directory(root / core)) << core;
    EXPECT_GT(files, 40);
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    EXPECT_TRUE(problems.empty()) << "upward or sideways includes:\n" << all;
}

TEST(Layers, EverySourceFolderHasAnEntry) {
    // A new folder of sources under src/ must be given its place in the table.
    std::set<std::string> known;
    for (const Layer& layer : Layers) known.insert(layer.folder);
    for (const auto& entry : fs::directory_iterator(sourcePath("src"))) {
        if (!entry.is_directory()) continue;
        bool holdsSources = false;
        for (const auto& file : fs::recursive_directory_iterator(entry.path()))
            holdsSources = holdsSources || (file.is_regular_file() && isSource(file.path()));
        if (!holdsSources) continue;
        const std::string folder = "src/" + entry.path().filename().string();
        EXPECT_TRUE(known.count(folder)) << folder << " has no entry in the layer table";
    }
}

TEST(Layers, TheCheckFindsUpwardAndBareIncludes) {
    const auto layer = [](const std::string& folder) {
        return *std::find_if(Layers.begin(), Layers.end(), [&](const Layer& l) { return l.folder == folder; });
    };
    struct Case {
        const char* folder;
        const char* text;
        std::vector<int> badLines;
    };
    const std::vector<Case> cases = {
        {"src/mix", "#include \"mix/mix.h\"\n#include \"engine/engine.h\"\n", {2}},
        {"src/mix", "#include <vector>\n  #  include \"sequencer/sequencer.h\" // note\n", {2}},
        {"src/song", "#include \"voice/voice.h\"\n#include \"song/song.h\"\n", {1}},
        {"src/voice", "#include \"voice_detail.h\"\n", {1}},  // bare: not in a core folder
        {"src/sequencer", "#include \"mix/mix.h\"\n#include \"song/format.h\"\n// #include \"engine/x.h\"\n", {}},
        {"src/app", "#include \"source/song_source.h\"\n#include \"engine/engine.h\"\n", {}},
        {"src/app", "#include \"song_source.h\"\n", {1}},  // the compiler's headers by their folder
        {"src/source", "#include \"source/song_source.h\"\n#include \"engine/engine.h\"\n#include \"voice/voice.h\"\n", {2, 3}},
        {"tools/common", "#include \"cli.h\"\n#include \"source/printable.h\"\n#include \"app/options.h\"\n", {3}},
        {"src/engine", "#include \"app/player.h\"\n#include \"parallel/track_pool.h\"\n", {1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<int> lines;
        for (const std::string& v : violations(layer(c.folder), "f", c.text))
            lines.push_back(std::stoi(v.substr(2, v.find(':', 2) - 2)));
        EXPECT_EQ(lines, c.badLines) << c.folder << ": " << c.text;
    }
}

}  // namespace
