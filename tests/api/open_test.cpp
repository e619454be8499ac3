// Opening songs, what a failure reports, bad arguments and the version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "api_support.h"
#include "odd_images.h"
#include "paths.h"
#include "song/song.h"

using namespace qolv;

namespace {

// Images with odd values open and play through the library as the player plays them; a song
// without tracks has 0 of them and plays silence.
TEST(Open, OddImagesOpenAndRenderTheirInformationAsItIs) {
    for (const images::OddImage& odd : images::oddImages()) {
        SCOPED_TRACE(odd.name);
        qolv_error err{};
        SongPtr song(qolv_open_memory(odd.image.data(), odd.image.size(), &err));
        ASSERT_TRUE(song) << err.message;
        qolv_info info{};
        QOLV_INIT_SIZE(info);
        ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
        EXPECT_GE(info.tracks, 0);
        EXPECT_LE(info.tracks, QOLV_MAX_TRACKS);
        EXPECT_GE(info.orders, 1);
        // Two samples per frame, left and right interleaved, so 20000 frames need 40000 values.
        // The render has to return the full count even for a song without tracks, where it fills
        // the buffer with zeros.
        std::vector<int16_t> frames(2 * 20000);
        ASSERT_EQ(qolv_render_s16(song.get(), frames.data(), 20000), 20000u);
        if (odd.name == "track-count-zero") {
            EXPECT_EQ(info.tracks, 0);
            // Track numbers start at 0, so with no tracks even track 0 is past the end.
            EXPECT_EQ(qolv_set_track_muted(song.get(), 0, 1), QOLV_ERROR_RANGE);
            EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](int16_t v) { return v == 0; }));
        }
    }
}

TEST(Open, FromMemoryAndFromFileGiveTheSameSong) {
    const std::string image = builtInImagePath();
    std::vector<uint8_t> bytes = readBytes(image);
    qolv_error err{};
    // The code starts at a value the library is not expected to give, so finding QOLV_OK
    // afterwards proves that a successful open writes the struct too.
    err.code = 12345;
    SongPtr fromMemory(qolv_open_memory(bytes.data(), bytes.size(), &err));
    ASSERT_TRUE(fromMemory) << err.message;
    EXPECT_EQ(err.code, QOLV_OK);
    EXPECT_STREQ(err.message, "");
    // The image was copied: the caller's bytes may go.
    std::memset(bytes.data(), 0, bytes.size());
    // The bytes were zeroed before being released because shrink_to_fit is only a request. Even if
    // the memory stays in place, a song still reading from it would meet zeros and render
    // something else.
    bytes.clear();
    bytes.shrink_to_fit();
    SongPtr fromFile = openSong(image);
    ASSERT_TRUE(fromFile);
    // Both songs are rendered with the same call size, so the way of opening is the one thing that
    // differs between the two sides.
    EXPECT_TRUE(renderInCalls(fromMemory.get(), 50000, {777}) == renderInCalls(fromFile.get(), 50000, {777}));
}

TEST(Open, ARejectedImageCarriesTheLoadersReason) {
    const std::vector<uint8_t> whole = readBytes(builtInImagePath());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> badMagic = whole;
    badMagic[0] = 'X';
    const std::vector<Case> cases = {
        {"cut after 100 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 100)},
        {"cut one byte short", std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
        {"a wrong magic", badMagic},
        {"three bytes", {'Q', 'O', 'L'}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text comes from the loader's own check, not from a copy in the test, so
        // rewording a reason needs no change here.
        const std::string reason = validateImage(c.bytes.data(), c.bytes.size());
        ASSERT_NE(reason, "");
        qolv_error err{};
        // The data() of an empty vector may be null, and a null pointer is a different error from
        // a bad image. The empty case therefore points at a real byte and passes size 0.
        const uint8_t none = 0;
        EXPECT_EQ(qolv_open_memory(c.bytes.empty() ? &none : c.bytes.data(), c.bytes.size(), &err), nullptr);
        EXPECT_EQ(err.code, QOLV_ERROR_IMAGE);
        // The message is a fixed array that keeps one place for the terminating zero, so a longer
        // reason arrives cut to QOLV_ERROR_MESSAGE_SIZE - 1 characters.
        EXPECT_EQ(std::string(err.message), reason.substr(0, QOLV_ERROR_MESSAGE_SIZE - 1));
    }
    // Reasons name the byte offset.
    qolv_error err{};
    EXPECT_EQ(qolv_open_memory(whole.data(), 100, &err), nullptr);
    EXPECT_NE(std::strstr(err.message, "offset"), nullptr) << err.message;
}

TEST(Open, FileFailuresNameTheFile) {
    qolv_error err{};
    const std::string missing = buildPath("no-such-dir/song.qolv");
    EXPECT_EQ(qolv_open_file(missing.c_str(), &err), nullptr);
    EXPECT_EQ(err.code, QOLV_ERROR_FILE);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with the path.
    EXPECT_EQ(std::string(err.message).rfind(missing + ": ", 0), 0u) << err.message;
    EXPECT_NE(std::strstr(err.message, "No such file"), nullptr) << err.message;

    EXPECT_EQ(qolv_open_file(buildPath("").c_str(), &err), nullptr) << "a directory";
    EXPECT_EQ(err.code, QOLV_ERROR_FILE);

    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The file it creates has no bytes.
    char name[] = "/tmp/qolv-api-empty-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(qolv_open_file(name, &err), nullptr);
    // The file exists and can be read, so having nothing in it counts as an image error, not a
    // file error. The path still leads the message.
    EXPECT_EQ(err.code, QOLV_ERROR_IMAGE);
    EXPECT_EQ(std::string(err.message), std::string(name) + ": the file is empty");
    ::unlink(name);

    const std::string cut = sourcePath("tests/fixtures/song/chirp.gsm");
    EXPECT_EQ(qolv_open_file(cut.c_str(), &err), nullptr);
    EXPECT_EQ(err.code, QOLV_ERROR_IMAGE);
    EXPECT_EQ(std::string(err.message).rfind(cut + ": ", 0), 0u) << err.message;
}

// Calls that return a frame count can only answer a null song with 0, while the others return the
// code itself. With no song there is nowhere to keep an error, so qolv_last_error reports the null
// as its own result.
TEST(Arguments, NullPointersAndOverflowsAreErrorsNotCrashes) {
    qolv_error err{};
    EXPECT_EQ(qolv_open_memory(nullptr, 10, &err), nullptr);
    EXPECT_EQ(err.code, QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_open_file(nullptr, &err), nullptr);
    EXPECT_EQ(err.code, QOLV_ERROR_NULL);
    // The error struct is optional, so a failing open must cope with having nowhere to write its
    // reason.
    EXPECT_EQ(qolv_open_file(nullptr, nullptr), nullptr);
    qolv_close(nullptr);

    int16_t s16[8];
    float f[8];
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    qolv_position position{};
    QOLV_INIT_SIZE(position);
    qolv_peaks peaks{};
    QOLV_INIT_SIZE(peaks);
    EXPECT_EQ(qolv_render_s16(nullptr, s16, 4), 0u);
    EXPECT_EQ(qolv_render_float(nullptr, f, 4), 0u);
    EXPECT_EQ(qolv_last_error(nullptr), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_get_info(nullptr, &info), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_get_position(nullptr, &position), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_sounding_voices(nullptr), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_take_peaks(nullptr, &peaks), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_set_passes(nullptr, 1), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_jump(nullptr, 0), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_set_track_muted(nullptr, 0, 1), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_track_muted(nullptr, 0), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_set_gain_db(nullptr, 0.0), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_set_threads(nullptr, 1), QOLV_ERROR_NULL);

    SongPtr song = openSong(builtInImagePath());
    ASSERT_TRUE(song);
    const size_t most = std::numeric_limits<size_t>::max();
    struct RenderCase {
        const char* what;
        bool null;
        size_t frames;
        int code;
    };
    // A 16-bit stereo frame takes 4 bytes. With a 64-bit size_t, most / 4 + 1 is 2^62 frames, and
    // 2^62 * 4 wraps to 0, so an unchecked product would look like an empty buffer. The last case
    // fixes the order of the checks: overflow is reported ahead of the null buffer.
    const std::vector<RenderCase> s16Cases = {
        {"null buffer", true, 4, QOLV_ERROR_NULL},
        {"bytes overflow", false, most / 4 + 1, QOLV_ERROR_OVERFLOW},
        {"bytes overflow, null buffer", true, most, QOLV_ERROR_OVERFLOW},
    };
    for (const RenderCase& c : s16Cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qolv_render_s16(song.get(), c.null ? nullptr : s16, c.frames), 0u);
        EXPECT_EQ(qolv_last_error(song.get()), c.code);
    }
    // A float stereo frame takes 8 bytes, so the first count that wraps is most / 8 + 1, or 2^61
    // with a 64-bit size_t.
    const std::vector<RenderCase> floatCases = {
        {"null buffer", true, 4, QOLV_ERROR_NULL},
        {"bytes overflow", false, most / 8 + 1, QOLV_ERROR_OVERFLOW},
        {"bytes overflow, null buffer", true, most, QOLV_ERROR_OVERFLOW},
    };
    for (const RenderCase& c : floatCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qolv_render_float(song.get(), c.null ? nullptr : f, c.frames), 0u);
        EXPECT_EQ(qolv_last_error(song.get()), c.code);
    }
    // None of them rendered anything; an empty render is no error.
    EXPECT_EQ(qolv_render_s16(song.get(), nullptr, 0), 0u);
    // The loop above left QOLV_ERROR_OVERFLOW behind, so this also shows that a successful render
    // clears the previous error. A null buffer is accepted when no frames are asked for.
    EXPECT_EQ(qolv_last_error(song.get()), QOLV_OK);
    ASSERT_EQ(qolv_get_position(song.get(), &position), QOLV_OK);
    EXPECT_EQ(position.frame, 0u);
    EXPECT_EQ(qolv_get_info(song.get(), nullptr), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_get_position(song.get(), nullptr), QOLV_ERROR_NULL);
    // With a song at hand, a getter's failure is also stored in it, not just returned.
    EXPECT_EQ(qolv_last_error(song.get()), QOLV_ERROR_NULL);
}

TEST(Version, HeaderLibraryAndProjectAgree) {
    EXPECT_STREQ(qolv_version(), QOLV_VERSION_STRING);
    EXPECT_STREQ(qolv_version(), QOLV_PROJECT_VERSION);
    // Two decimal digits each for minor and patch: 1.2.3 would give 10203. Numbers compare in
    // version order as long as both stay below 100.
    EXPECT_EQ(qolv_version_number(), QOLV_VERSION_MAJOR * 10000 + QOLV_VERSION_MINOR * 100 + QOLV_VERSION_PATCH);
    EXPECT_EQ(std::to_string(QOLV_VERSION_MAJOR) + "." + std::to_string(QOLV_VERSION_MINOR) + "." +
                  std::to_string(QOLV_VERSION_PATCH),
              QOLV_VERSION_STRING);
    // The walk relies on QOLV_ERROR_INTERNAL being the lowest code and QOLV_OK the highest. A new
    // code placed below QOLV_ERROR_INTERNAL would not be visited.
    for (int code = QOLV_ERROR_INTERNAL; code <= QOLV_OK; ++code) EXPECT_GT(std::strlen(qolv_strerror(code)), 3u);
    EXPECT_STRNE(qolv_strerror(QOLV_ERROR_NULL), qolv_strerror(QOLV_ERROR_RANGE));
    EXPECT_STREQ(qolv_strerror(-1000), "unknown error code");
}

}  // namespace
