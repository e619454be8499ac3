#include "song_file.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "song_source.h"

namespace qolv::plugin {

namespace {

// Far more than any image or source the format can describe.
constexpr size_t MaxSongFileBytes = size_t(256) << 20;

}  // namespace

SynthPtr loadSynthFile(const std::string& path, std::string& reason) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, reason, MaxSongFileBytes)) return SynthPtr(nullptr, destroySynth);
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "QOLV", 4) == 0) {
        SynthPtr synth = makeSynth(bytes.data(), bytes.size(), reason);
        if (!synth) reason = path + ": " + reason;
        return synth;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    CompiledSong song = compileSongSource(text, path, samplesBeside(path));
    if (!song.ok) {
        reason = song.errors.empty() ? path + ": not a song" : song.errors.front().text();
        return SynthPtr(nullptr, destroySynth);
    }
    SynthPtr synth = makeSynth(song.image.data(), song.image.size(), reason);
    if (!synth) reason = path + ": " + reason;
    return synth;
}

}  // namespace qolv::plugin
