// Zone samples: generated, from WAV and FLAC files, GSM-encoded and GSM bytes kept as they are.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "compile_support.h"
#include "source/gsm_encode.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

class Samples : public ScratchDir {
protected:
    // A song with one track, one pattern and the given instrument block.
    ImageDesc compile(const std::string& instrument) {
        std::string text = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\n" + instrument;
        std::string file = write("song.qsong", text);
        ImageDesc desc;
        std::string error;
        EXPECT_TRUE(readSongSource(file, desc, error)) << error;
        return desc;
    }
    // Writes interleaved 16-bit frames to a file in the scratch folder. A subfolder in the name
    // has to exist already.
    void writeSound(const std::string& name, int format, int rate, int channels, const std::vector<int16_t>& frames) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* sf = sf_open(path(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        // sf_writef_short counts frames, not values: 100 values in stereo are 50 frames.
        sf_writef_short(sf, frames.data(), sf_count_t(frames.size() / size_t(channels)));
        // The file is only complete once closed, so this has to happen before a song that names it
        // is compiled.
        sf_close(sf);
    }
};

// Gives start, start + step and so on. The last value has to fit 16 bits: ramp(101, 300, -15000)
// ends at 15000.
std::vector<int16_t> ramp(size_t n, int step, int start = 0) {
    std::vector<int16_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = int16_t(start + int(k) * step);
    return v;
}

// Root mean square over the half-open range from..to, which must not be empty because the sum is
// divided by its size.
double rms(const std::vector<int16_t>& v, size_t from, size_t to) {
    double sum = 0;
    for (size_t k = from; k < to; ++k) sum += double(v[k]) * v[k];
    return std::sqrt(sum / double(to - from));
}

TEST_F(Samples, GeneratedToneHasItsLengthRateAndLevel) {
    // Stored at 22050 Hz for the upsampled formats, 44100 Hz for sampleFormat 3.
    ImageDesc half = compile("instrument 0\n zone 0\n  sample generate sine freq=441 seconds=0.1 amp=0.5\n end\nend\n");
    const ZoneDesc& z = half.instruments[0].zones[0];
    ASSERT_TRUE(z.present);
    // 0.1 s at 22050 Hz is 2205 stored samples; upsampling doubles them, so the zone length is
    // 4410.
    EXPECT_EQ(z.left.raw.size(), 2205u);
    EXPECT_EQ(z.length, 4410u);
    EXPECT_EQ(z.channels, 1);
    EXPECT_FALSE(z.left.compressed);
    int16_t peak = *std::max_element(z.left.raw.begin(), z.left.raw.end());
    // Half of full scale is 16383. With 50 samples to a period the crest falls at 12.5, between
    // two samples, so the highest stored value is about 32 lower and needs the tolerance of 40.
    EXPECT_NEAR(peak, 16383, 40);
    // 441 Hz at 22050 Hz: one period every 50 samples.
    EXPECT_NEAR(z.left.raw[50], z.left.raw[0], 2);
    EXPECT_NEAR(z.left.raw[12], 16383 * std::sin(2 * M_PI * 12 / 50), 3);

    ImageDesc full = compile(
        "instrument 0\n sampleFormat 3\n zone 0\n  sample generate sine freq=441 seconds=0.1 amp=0.5\n end\nend\n");
    // With sampleFormat 3 the samples are stored at the playing rate, so the stored count and the
    // zone length are equal.
    EXPECT_EQ(full.instruments[0].zones[0].left.raw.size(), 4410u);
    EXPECT_EQ(full.instruments[0].zones[0].length, 4410u);
    // At 44100 Hz the period is 100 samples, so 25 and 125 are the crests of the first two
    // periods.
    EXPECT_NEAR(full.instruments[0].zones[0].left.raw[25], full.instruments[0].zones[0].left.raw[125], 2);
}

TEST_F(Samples, GeneratorsDecaySumAndAreDeterministic) {
    const std::string drum =
        "instrument 0\n zone 0\n  sample generate sine freq=150 freqEnd=45 pitchDecay=0.03 decay=0.05 seconds=0.4 + "
        "noise decay=0.01 seconds=0.1 amp=0.3 highpass=2000 seed=7\n end\nend\n";
    // Two separate compilations of the same text, so the noise can only agree if it depends on
    // nothing but its seed.
    ImageDesc a = compile(drum), b = compile(drum);
    const auto& s = a.instruments[0].zones[0].left.raw;
    ASSERT_EQ(s.size(), 8820u);  // the longest term sets the length
    EXPECT_EQ(s, b.instruments[0].zones[0].left.raw);
    // Compares the first 36 ms with the last 37 ms. The decay has to bring the level down by a
    // factor of more than 50.
    EXPECT_GT(rms(s, 0, 800), 50 * rms(s, 8000, 8820));

    // Different noise seeds give different noise; the same seed the same.
    ImageDesc n1 = compile("instrument 0\n zone 0\n  sample generate noise seconds=0.01 seed=1\n end\nend\n");
    ImageDesc n2 = compile("instrument 0\n zone 0\n  sample generate noise seconds=0.01 seed=2\n end\nend\n");
    EXPECT_NE(n1.instruments[0].zones[0].left.raw, n2.instruments[0].zones[0].left.raw);
    // 0.01 s gives 220 stored samples, the whole range measured here.
    EXPECT_GT(rms(n1.instruments[0].zones[0].left.raw, 0, 220), 10000);
}

TEST_F(Samples, ATermWithoutSecondsLastsHalfASecondWhateverTheOthersGive) {
    // 22050 samples a second for sampleFormat 0.
    const std::pair<const char*, size_t> cases[] = {
        {"sine", 11025},
        {"sine seconds=0.2 + noise decay=0.01", 11025},
        {"sine seconds=0.2 + noise seconds=0.1", 4410},
        {"sine seconds=0.8 + noise", 17640},
    };
    for (const auto& [terms, samples] : cases) {
        ImageDesc d = compile(std::string("instrument 0\n zone 0\n  sample generate ") + terms + "\n end\nend\n");
        EXPECT_EQ(d.instruments[0].zones[0].left.raw.size(), samples) << terms;
    }
}

TEST_F(Samples, MonoAndStereoFilesGiveMonoAndStereoZones) {
    std::vector<int16_t> mono = ramp(101, 300, -15000);
    writeSound("mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, mono);
    std::vector<int16_t> stereo;
    // Left rises by 10 and right falls by 20 per frame, so a swapped or mixed channel cannot match
    // the expected ramps.
    for (int k = 0; k < 50; ++k) stereo.push_back(int16_t(k * 10)), stereo.push_back(int16_t(-k * 20));
    std::filesystem::create_directories(dir / "sub");
    // FLAC is lossless, so the samples can be compared exactly. The file says 44100 Hz and the
    // zones use the upsampled format, yet its 50 frames are stored as they are, without
    // resampling.
    writeSound("sub/stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, stereo);

    ImageDesc d = compile(
        "instrument 0\n"
        " zone 0\n  sample file \"mono.wav\"\n end\n"
        " zone 1\n  rootKey C-5\n  sample file \"sub/stereo.flac\"\n end\n"
        " zone 2\n  left file \"sub/stereo.flac\"\n end\n"
        " zone 3\n  left file \"sub/stereo.flac\"\n  right file \"sub/stereo.flac\"\n  length 101\n end\n"
        "end\n");
    const auto& zones = d.instruments[0].zones;
    EXPECT_EQ(zones[0].left.raw, mono);
    EXPECT_EQ(zones[0].channels, 1);
    EXPECT_EQ(zones[0].length, 202u);
    ASSERT_EQ(zones[1].channels, 2);
    EXPECT_EQ(zones[1].rootKey, 60);
    EXPECT_EQ(zones[1].left.raw, ramp(50, 10));
    EXPECT_EQ(zones[1].right.raw, ramp(50, -20));
    // A lone 'left' line takes one channel of the stereo file and leaves the zone mono.
    EXPECT_EQ(zones[2].channels, 1);
    EXPECT_EQ(zones[2].left.raw, ramp(50, 10));
    // 'left' and 'right' take the matching channel of a stereo file; an odd length is kept.
    ASSERT_EQ(zones[3].channels, 2);
    // Length 101 needs 101 / 2 = 50 stored samples, rounded down, which is what the file holds.
    EXPECT_EQ(zones[3].length, 101u);
    EXPECT_EQ(zones[3].left.raw, ramp(50, 10));
    EXPECT_EQ(zones[3].right.raw, ramp(50, -20));
    EXPECT_FALSE(zones[4].present);
}

TEST_F(Samples, ChannelsOfDifferentLengthAreRefused) {
    writeSound("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, ramp(10, 1));
    writeSound("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, ramp(11, 1));
    std::string file = write("song.qsong",
                             "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\n"
                             "instrument 0\n zone 0\n  left file \"a.wav\"\n  right file \"b.wav\"\n end\nend\n");
    ImageDesc desc;
    std::string error;
    ASSERT_FALSE(readSongSource(file, desc, error));
    // The left file sets the length to 2 × 10 = 20, so the right one is at fault. Its line is 10:
    // six lines of header, then instrument, zone and left.
    EXPECT_NE(error.find(":10:3: the sample has 11 samples; the zone length 20 needs 10"), std::string::npos) << error;
}

TEST_F(Samples, GsmEncodingMakesWholeBlocksThatDecodeToTheSound) {
    std::vector<int16_t> tone(1000);
    for (size_t k = 0; k < tone.size(); ++k) tone[k] = int16_t(8000 * std::sin(double(k) * 0.07));
    writeSound("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, tone);
    ImageDesc d = compile("instrument 0\n zone 0\n  sample file \"tone.wav\" gsm\n end\nend\n");
    const ZoneDesc& z = d.instruments[0].zones[0];
    ASSERT_TRUE(z.left.compressed);
    // The last block is filled up: four blocks hold 1280 samples, but the zone length stays 2 ×
    // 1000 because it follows the sound, not the blocks.
    EXPECT_EQ(z.left.gsm.size(), 4 * GsmWavBlockBytes);  // 1000 samples: four blocks of 320
    EXPECT_EQ(z.length, 2000u);
    std::vector<int16_t> decoded = decodeGsm(z.left.gsm);
    ASSERT_EQ(decoded.size(), 1280u);
    double err = 0, sig = 0;
    // The range stops at 1000, because the remaining decoded samples are padding and the tone has
    // no values for them.
    for (size_t k = 200; k < 1000; ++k) {
        double e = double(decoded[k]) - tone[k];
        err += e * e;
        sig += double(tone[k]) * tone[k];
    }
    // 12 dB means the signal has about 16 times the energy of the error. GSM is lossy, so the
    // samples cannot be compared one by one.
    EXPECT_GT(10 * std::log10(sig / err), 12.0);
}

TEST_F(Samples, GsmFilesAreKeptByteForByte) {
    // 137 bytes are two 65-byte blocks and 7 bytes over, so a reader that kept whole blocks only
    // would lose the tail.
    std::vector<uint8_t> bytes(137);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k * 37 + 11);
    writeBytes("block.gsm", bytes);
    ImageDesc d = compile(
        "instrument 0\n"
        " zone 0\n  left gsm-file \"block.gsm\" partial\n end\n"
        " zone 1\n  length 7\n  left gsm-file \"block.gsm\" partial\n  right generate noise seconds=0.00014 gsm\n end\n"
        "end\n");
    const auto& zones = d.instruments[0].zones;
    ASSERT_TRUE(zones[0].left.compressed);
    EXPECT_EQ(zones[0].left.gsm, bytes);
    // Only whole blocks count towards the length: 2 × 320 samples, doubled by upsampling, are
    // 1280.
    EXPECT_EQ(zones[0].length, 2u * 640u);  // two whole 65-byte blocks
    // A stated length wins over the one from the blocks. Length 7 needs 3 stored samples; the
    // right channel's 0.00014 s also give 3, which are then padded to a whole block.
    EXPECT_EQ(zones[1].length, 7u);
    EXPECT_EQ(zones[1].channels, 2);
    EXPECT_EQ(zones[1].right.gsm.size(), GsmWavBlockBytes);
}

TEST_F(Samples, EncoderRoundTripsSilenceAndEmptyInput) {
    // No samples give no block at all, not a single block of padding.
    EXPECT_TRUE(encodeGsm({}).empty());
    // 640 samples fill two blocks exactly, so the decoded size equals the input size without
    // padding.
    std::vector<int16_t> silence(640, 0);
    std::vector<int16_t> decoded = decodeGsm(encodeGsm(silence));
    ASSERT_EQ(decoded.size(), 640u);
    // The codec leaves a small offset on silence, nothing more.
    EXPECT_LT(rms(decoded, 0, 640), 40);
}

}  // namespace
