// Sample blocks, the GSM 6.10 layer and 2× upsampling.
//
// Fixtures: tests/fixtures/song/chirp.gsm is the 715-byte data chunk (11 blocks of 65 bytes) of
// a GSM 6.10 WAV made with SoX 14.4.2:
//   sox -n -r 44100 -c 1 -b 16 src.wav synth 3520s sine 300-3000 sine 440 remix 1,2 gain -3
//   sox src.wav -e gsm-full-rate gsm.wav
//   dd if=gsm.wav of=chirp.gsm bs=1 skip=60 count=715
// chirp_ffmpeg.s16 is the same WAV decoded by FFmpeg 5.1's own GSM decoder (3520 samples,
// signed 16-bit little-endian):
//   ffmpeg -i gsm.wav -f s16le -acodec pcm_s16le chirp_ffmpeg.s16
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "paths.h"
#include "song/gsm.h"
#include "song/image_model.h"
#include "song/samples.h"
#include "files.h"

using namespace qolv;

namespace {

std::vector<int16_t> ffmpegSamples() {
    std::vector<uint8_t> bytes = readFile(sourcePath("tests/fixtures/song/chirp_ffmpeg.s16"));
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

}  // namespace

TEST(Gsm, MatchesAnIndependentDecoderSampleForSample) {
    std::vector<uint8_t> gsm = readFile(sourcePath("tests/fixtures/song/chirp.gsm"));
    std::vector<int16_t> reference = ffmpegSamples();
    ASSERT_EQ(gsm.size(), 715u);
    ASSERT_EQ(reference.size(), 3520u);
    std::vector<int16_t> ours(3520, 12345);
    decodeGsmBlock(gsm.data(), ours.data(), 715, 3520);
    EXPECT_EQ(ours, reference);
    // The fixture is not silence: a decoder that wrote zeros would not pass.
    int loud = 0;
    for (int16_t s : reference) loud += (s > 1000 || s < -1000);
    EXPECT_GT(loud, 1000);
}

TEST(Gsm, YieldsExactlyCountSamples) {
    std::vector<uint8_t> gsm = readFile(sourcePath("tests/fixtures/song/chirp.gsm"));
    std::vector<int16_t> reference = ffmpegSamples();
    struct Case {
        int32_t bytes;
        uint32_t count;
        uint32_t decoded;  // samples that come from whole blocks; the rest must be 0
    };
    const Case cases[] = {
        {715, 3339, 3339},  // fewer wanted than decoded: the rest are dropped
        {715, 3600, 3520},  // more wanted than decoded: zeros follow
        {700, 3520, 3200},  // 10 whole blocks and 50 trailing bytes: those decode nothing
        {64, 320, 0},       // not even one whole block
        {0, 10, 0},
        {715, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bytes " + std::to_string(c.bytes) + " count " + std::to_string(c.count));
        std::vector<int16_t> out(c.count + 8, 777);  // guard slots past count must stay untouched
        decodeGsmBlock(gsm.data(), out.data(), c.bytes, c.count);
        for (uint32_t k = 0; k < c.count; ++k) {
            int16_t want = k < c.decoded ? reference[k] : 0;
            ASSERT_EQ(out[k], want) << "sample " << k;
        }
        for (uint32_t k = c.count; k < out.size(); ++k) ASSERT_EQ(out[k], 777);
    }
}

TEST(SampleBlock, RawIsCopiedAndCompressedIsDecodedForSampleFormatZeroOnly) {
    std::vector<uint8_t> gsm = readFile(sourcePath("tests/fixtures/song/chirp.gsm"));
    std::vector<int16_t> reference = ffmpegSamples();

    SampleBlockDesc raw;
    for (int k = 0; k < 3339; ++k) raw.raw.push_back(static_cast<int16_t>(k * 7 - 9000));
    auto samples = readSampleBlock(raw, 3339, 0);
    EXPECT_EQ(samples[0], -9000);
    EXPECT_EQ(samples[3338], 3338 * 7 - 9000);

    // 715 bytes (11 blocks, 3520 samples) for 3339 samples: decoded with sampleFormat 0 only.
    SampleBlockDesc packed;
    packed.compressed = true;
    packed.gsm = gsm;
    for (uint8_t format : {0, 1, 2, 3}) {
        SCOPED_TRACE("sampleFormat " + std::to_string(format));
        auto decoded = readSampleBlock(packed, 3339, format);
        for (int k = 0; k < 3339; ++k) ASSERT_EQ(decoded[k], format == 0 ? reference[k] : 0) << k;
    }
}

TEST(SampleBlock, SamplesBeyondTheBlockAreZero) {
    std::vector<uint8_t> gsm = readFile(sourcePath("tests/fixtures/song/chirp.gsm"));
    std::vector<int16_t> reference = ffmpegSamples();
    // A compressed block shorter than its count: 2 blocks (640 samples) for 1000.
    SampleBlockDesc packed;
    packed.compressed = true;
    packed.gsm.assign(gsm.begin(), gsm.begin() + 130);
    auto decoded = readSampleBlock(packed, 1000, 0);
    for (int k = 0; k < 640; ++k) ASSERT_EQ(decoded[k], reference[k]) << k;
    for (int k = 640; k < 1000; ++k) ASSERT_EQ(decoded[k], 0) << k;
    // An empty compressed block gives count zeros.
    SampleBlockDesc empty;
    empty.compressed = true;
    auto silent = readSampleBlock(empty, 100, 0);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(silent[k], 0) << k;
}

TEST(Upsample, MidpointsAndTheLastPair) {
    struct Case {
        std::vector<int16_t> input;
        int8_t loopMode;
        int32_t loopStart;
        std::vector<int16_t> expected;  // 2n + 1 slots
    };
    const Case cases[] = {
        {{100, 200, -50}, 0, 0, {100, 150, 200, 75, -50, -50, 0}},
        {{100, 200, -50}, 1, 2, {100, 150, 200, 75, -50, 75, 0}},  // bends toward out[2] = 200
        {{100, 200, -50}, -1, 2, {100, 150, 200, 75, -50, 75, 0}},  // any non-zero mode bends
        {{100, 200, -50}, 2, 0, {100, 150, 200, 75, -50, 25, 0}},   // toward out[0], not yet 0
        {{0, -3}, 0, 0, {0, -1, -3, -3, 0}},                         // truncation toward zero
        {{0, 3}, 0, 0, {0, 1, 3, 3, 0}},
        {{-32768, 32767}, 0, 0, {-32768, -1, 32767, 32767, 0}},      // no 16-bit overflow
        {{32767, -32768, 5}, 1, 1, {32767, 0, -32768, -16382, 5, 3, 0}},  // bends toward out[1]
        {{}, 0, 0, {0}},                                              // n = 0: one slot holding 0
        {{42}, 1, 0, {42, 42, 0}},  // a loop start not yet written is not read
    };
    for (const Case& c : cases) {
        auto out = upsample2x(c.input.data(), static_cast<uint32_t>(c.input.size()), c.loopMode, c.loopStart);
        std::vector<int16_t> got(out.get(), out.get() + 2 * c.input.size() + 1);
        EXPECT_EQ(got, c.expected);
    }
}
