/*
 * Turns a song file into a playable synth in two stages: the whole file is read into memory, then
 * its first four bytes pick the route. An image goes straight to makeSynth; anything else is
 * compiled as source, and the resulting image goes through the same makeSynth. A failure at any
 * stage comes back as a null SynthPtr with the cause in reason.
 */
#include "song_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "source/song_source.h"

namespace qolv::plugin {

namespace {

// Far more than any image or source the format can describe.
constexpr size_t MaxSongFileBytes = size_t(256) << 20;

// Reads the whole file, refusing one larger than MaxSongFileBytes before reading past it.
bool readSongFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& reason) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t buffer[65536];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        if (bytes.size() + got > MaxSongFileBytes) {
            reason = path + ": larger than " + std::to_string(MaxSongFileBytes) + " bytes";
            return false;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
        // A short read means end of file or an error, which ferror tells apart below. A file of
        // exactly 65536 bytes takes a second read, which returns 0.
        if (got < sizeof buffer) break;
    }
    if (std::ferror(file.get())) {
        reason = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

SynthPtr loadSynthFile(const std::string& path, std::string& reason) {
    std::vector<uint8_t> bytes;
    if (!readSongFile(path, bytes, reason)) return SynthPtr(nullptr, destroySynth);
    // The size test comes first so that memcmp never reads past a file shorter than four bytes;
    // such a file is treated as source.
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
