// The fuzz seeds must stay valid images, and every input that once made the loader fail, or was
// once refused although the format defines it, must now be loaded or rejected cleanly (this
// test runs under the sanitizers too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/engine.h"
#include "engine/load.h"
#include "odd_images.h"
#include "paths.h"
#include "song/image_model.h"
#include "files.h"

using namespace qolv;

namespace {

std::vector<std::filesystem::path> filesIn(const std::string& relative) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path dir = sourcePath(relative);
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(Corpus, SeedsAreValidImagesThatRoundTrip) {
    auto files = filesIn("fuzz/corpus/load");
    ASSERT_GE(files.size(), 5u);
    auto engine = makeEngine();
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::vector<uint8_t> bytes = readFile(path);
        std::string reason;
        EXPECT_EQ(loadSong(*engine, bytes.data(), bytes.size(), 0, &reason), 1) << reason;
        ImageDesc d;
        ASSERT_EQ(parseImage(bytes.data(), bytes.size(), d), "");
        EXPECT_EQ(writeImage(d), bytes);
    }
}

TEST(Corpus, RegressionInputsLoadOrAreRejectedCleanly) {
    auto engine = makeEngine();
    const auto files = filesIn("tests/fixtures/song/regressions");
    ASSERT_FALSE(files.empty()) << "tests/fixtures/song/regressions holds no inputs";
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::vector<uint8_t> bytes = readFile(path);
        std::string reason;
        int loaded = loadSong(*engine, bytes.data(), bytes.size(), 0, &reason);
        EXPECT_EQ(loaded == 1, validateImage(bytes.data(), bytes.size()).empty());
        if (loaded) {
            ImageDesc d;
            ASSERT_EQ(parseImage(bytes.data(), bytes.size(), d), "");
            std::vector<uint8_t> written = writeImage(d);
            ImageDesc again;
            ASSERT_EQ(parseImage(written.data(), written.size(), again), "");
            EXPECT_EQ(writeImage(again), written);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}

// The odd images are kept as regression inputs, so that the fuzzers start from them and the
// whole-path test plays them. QOLV_UPDATE_FIXTURES=1 writes them afresh.
TEST(Corpus, OddImagesAreKeptAsRegressionInputs) {
    const bool update = std::getenv("QOLV_UPDATE_FIXTURES") != nullptr;
    for (const images::OddImage& o : images::oddImages()) {
        SCOPED_TRACE(o.name);
        const std::filesystem::path path = sourcePath("tests/fixtures/song/regressions/" + o.name + ".qolv");
        if (update) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(o.image.data()), static_cast<std::streamsize>(o.image.size()));
            ASSERT_TRUE(out.good());
        }
        EXPECT_EQ(readFile(path), o.image) << "run with QOLV_UPDATE_FIXTURES=1 to write " << path;
    }
}
