// Song compiler fuzz target: any input is a song source. Sample files are served from memory
// (a short WAV for any name ending .wav, whole GSM frames for .gsm, nothing else), so no input
// reads the disk. A source that compiles gives an image that must parse, that the library
// must open and play for a moment, and that written back as source (what qolv-dump --source
// writes) must compile again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qolv/qolv.h"
#include "song/image_model.h"
#include "source/gsm_encode.h"
#include "source/song_source.h"
#include "source/sound_bytes.h"

using namespace qolv;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_compile: %s: %s\n", what, detail.c_str());
    std::abort();
}

bool endsWith(const std::string& s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

const std::vector<uint8_t>& wavBytes() {
    static const std::vector<uint8_t> wav = [] {
        std::vector<int16_t> samples(300);
        for (size_t k = 0; k < samples.size(); ++k) samples[k] = int16_t((k * 997) % 20000 - 10000);
        std::vector<uint8_t> bytes;
        std::string error;
        if (!encodeWavBytes(samples, 22050, bytes, error)) fail("cannot make the sample WAV", error);
        return bytes;
    }();
    return wav;
}

SampleFiles servedFiles() {
    SampleFiles files;
    files.folder = "fuzz";
    files.read = [](const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
        if (endsWith(path, ".wav")) {
            bytes = wavBytes();
            return true;
        }
        if (endsWith(path, ".gsm")) {
            bytes.assign(2 * GsmWavBlockBytes, 0x5A);
            return true;
        }
        error = "cannot open " + path + ": no such file";
        return false;
    };
    return files;
}

// The sample files the written source names, from memory.
SampleFiles filesOf(const SongSourceText& written) {
    SampleFiles files;
    files.folder = "again";
    std::map<std::string, std::vector<uint8_t>> byName;
    for (const auto& [name, bytes] : written.files) byName["again/" + name] = bytes;
    files.read = [byName = std::move(byName)](const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
        auto it = byName.find(path);
        if (it == byName.end()) {
            error = "the written source names " + path + ", which it did not write";
            return false;
        }
        bytes = it->second;
        return true;
    };
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CompiledSong song = compileSongSource(text, "fuzz.qsong", servedFiles());
    if (!song.ok) {
        if (song.errors.empty()) fail("a failed compile reports no error", "");
        return 0;
    }
    if (!song.errors.empty()) fail("a compile that succeeded reports an error", song.errors[0].text());

    // The image is what the description says and what the loader takes.
    ImageDesc parsed;
    const std::string reason = parseImage(song.image.data(), song.image.size(), parsed);
    if (!reason.empty()) fail("a compiled image does not parse", reason);
    if (writeImage(parsed) != song.image) fail("the parsed image does not write back to the same bytes", "");

    // Played for a moment through the library, as the player would.
    qolv_error err{};
    qolv_song* playing = qolv_open_memory(song.image.data(), song.image.size(), &err);
    if (!playing) fail("the library refuses a compiled image", err.message);
    static int16_t frames[2 * 2048];
    for (int k = 0; k < 4; ++k) qolv_render_s16(playing, frames, 2048);
    qolv_close(playing);

    // Written back as source and compiled again: the same image.
    SongSourceText written;
    std::string error;
    if (!songSourceText(parsed, written, error)) fail("a compiled image cannot be written as source", error);
    CompiledSong again = compileSongSource(written.text, "again/song.qsong", filesOf(written));
    if (!again.ok) fail("the written source does not compile", again.errors[0].text());
    if (again.image != song.image) fail("the written source compiles to other bytes", "");
    return 0;
}
