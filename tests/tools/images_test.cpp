// Both tools over every ready-made test image: qolv-dump accounts for every byte and its JSON
// parses; qolv-render writes exactly what the engine renders in-process.
#include <gtest/gtest.h>

#include "engine/feed.h"
#include "engine/engine.h"
#include "images.h"
#include "json_lite.h"
#include "tool_runner.h"

using namespace qolv;

namespace {

// Builds a set of named images and puts each one through both tools, run as separate programs. An
// image is serialized to one temporary file, dumped as text and as JSON, then rendered raw to
// standard output. The dump must consume as many bytes as the image has, and the audio must equal
// a render made by the engine in this process. The name only labels a failure.
struct NamedImage {
    const char* name;
    ImageDesc desc;
};

std::vector<NamedImage> testImages() {
    std::vector<NamedImage> all;
    all.push_back({"minimal", images::minimal()});
    all.push_back({"sixteen tracks, three patterns", images::empty(16, 128, 3)});
    all.push_back({"patch song, sine", images::patchSong(WaveSine)});
    all.push_back({"patch song, saw", images::patchSong(WaveSaw)});
    all.push_back({"sample song", images::sampleSong()});
    all.push_back({"small song", smallSong()});
    // A copy, so the plain small song above stays as it is; tracks[1] needs a song of at least two
    // tracks.
    ImageDesc reverb = smallSong();
    reverb.reverbEnabled = 1;
    reverb.reverbSize = 2;
    reverb.reverbDiffusion = 0.5f;
    reverb.reverbTapDelay = {557, 617, 491, 422};
    reverb.reverbTapGain = {0.8f, 0.79f, 0.78f, 0.77f};
    reverb.tracks[1].reverbSend = 0.4f;
    all.push_back({"small song with reverb", reverb});
    return all;
}

// Renders in visits of at most 441 frames, 4 bytes each: 6000 frames take 13 full visits and a
// last one of 267.
std::string inProcess(const std::vector<uint8_t>& image, uint32_t frames) {
    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, 20);
    std::string reason;
    EXPECT_EQ(loadAndStart(*engine, feed, image.data(), image.size(), &reason), 1) << reason;
    std::string out(static_cast<size_t>(frames) * 4, '\0');
    for (uint32_t done = 0; done < frames;) {
        uint32_t n = std::min<uint32_t>(441, frames - done);
        renderVisit(*engine, feed, reinterpret_cast<uint8_t*>(&out[done * 4]), n * 4);
        done += n;
    }
    return out;
}

TEST(ToolsOnEveryTestImage, DumpAccountsForEveryByteAndRenderMatchesTheEngine) {
    TempDir dir;
    for (const auto& [name, desc] : testImages()) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> image = writeImage(desc);
        const std::string path = dir.file("t.qolv");
        writeWhole(path, image);

        RunResult text = runProgram(dumpTool(), {path});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out.find("MISMATCH"), std::string::npos);
        RunResult json = runProgram(dumpTool(), {path, "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        Json j;
        std::string error;
        ASSERT_TRUE(parseJson(json.out, j, error)) << error;
        EXPECT_EQ(j["bytesConsumed"].number, static_cast<double>(image.size()));

        RunResult render = runProgram(renderTool(), {path, "-o", "-", "--raw", "--frames", "6000"});
        ASSERT_EQ(render.status, 0) << render.err;
        // With --raw there is no header to skip, so the 24000 bytes compare directly; EXPECT_TRUE
        // keeps a failure from printing them.
        EXPECT_TRUE(render.out == inProcess(image, 6000));
    }
}

}  // namespace
