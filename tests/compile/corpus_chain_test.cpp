// The song sources of the compiler's fuzz corpus (its seeds and kept findings) go through the
// fuzz target's chain in every test run: they compile, the image parses and writes back to the
// same bytes, and the source written from it compiles to the same image again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "paths.h"
#include "song/image_model.h"
#include "source/gsm_encode.h"
#include "source/song_source.h"
#include "source/sound_bytes.h"

using namespace qolv;

namespace {

namespace fs = std::filesystem;

// As the fuzz target serves them: a short WAV for any .wav, two GSM frames for any .gsm.
SampleFiles servedFiles(const std::vector<uint8_t>& wav) {
    SampleFiles files;
    files.folder = "fuzz";
    files.read = [wav](const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
        const auto ends = [&](const char* end) { return path.size() > 4 && path.compare(path.size() - 4, 4, end) == 0; };
        if (ends(".wav")) bytes = wav;
        else if (ends(".gsm")) bytes.assign(2 * GsmWavBlockBytes, 0x5A);
        else error = "cannot open " + path;
        return error.empty();
    };
    return files;
}

TEST(CompileCorpus, EverySourceGoesThroughCompileParseWriteAndCompileAgain) {
    std::vector<int16_t> samples(300);
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = int16_t(int(k * 997 % 20000) - 10000);
    std::vector<uint8_t> wav;
    std::string error;
    ASSERT_TRUE(encodeWavBytes(samples, 22050, wav, error)) << error;

    std::vector<fs::path> sources;
    for (const auto& e : fs::directory_iterator(sourcePath("fuzz/corpus/compile"))) sources.push_back(e.path());
    sources.push_back(sourcePath("data/song.qsong"));
    ASSERT_GE(sources.size(), 4u);
    for (const fs::path& p : sources) {
        SCOPED_TRACE(p.string());
        std::ifstream in(p, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        CompiledSong song = compileSongSource(text, p.filename().string(), servedFiles(wav));
        ASSERT_TRUE(song.ok) << song.errors[0].text();
        ImageDesc parsed;
        ASSERT_EQ(parseImage(song.image.data(), song.image.size(), parsed), "");
        EXPECT_EQ(writeImage(parsed), song.image);

        SongSourceText written;
        ASSERT_TRUE(songSourceText(parsed, written, error)) << error;
        std::map<std::string, std::vector<uint8_t>> byName;
        for (const auto& [name, bytes] : written.files) byName["again/" + name] = bytes;
        SampleFiles files;
        files.folder = "again";
        files.read = [&](const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
            auto it = byName.find(path);
            if (it == byName.end()) why = "not written: " + path;
            else bytes = it->second;
            return it != byName.end();
        };
        CompiledSong again = compileSongSource(written.text, "again/song.qsong", files);
        ASSERT_TRUE(again.ok) << again.errors[0].text();
        EXPECT_EQ(again.image, song.image);
    }
}

}  // namespace
