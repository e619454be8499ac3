// The engine's block renderer against the per-frame mixer it replaced (tests/support/
// mix_baseline.cpp: one frame at a time, every voice slot of every track visited): over every
// test image, frame for frame, the same 16-bit samples and the same state left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "song/image_model.h"
#include "files.h"
#include "images.h"
#include "mix_baseline.h"
#include "paths.h"

using namespace qolv;

namespace {

std::vector<std::pair<std::string, std::vector<uint8_t>>> testImages() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const char* dir : {"fuzz/corpus/load", "tests/fixtures/render"})
        for (const auto& entry : std::filesystem::directory_iterator(sourcePath(dir)))
            if (entry.path().extension() == ".qolv") out.emplace_back(entry.path().filename(), readFile(entry.path()));
    return out;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The engine in blocks against the per-frame mixer over `frames` frames of the image: the same
// samples, and the same state left behind.
void expectSameAsPerFrame(const std::vector<uint8_t>& image, int Frames) {
    {
        std::unique_ptr<Engine> reference = startedEngine(image);
        std::unique_ptr<Engine> blocks = startedEngine(image);
        std::vector<int16_t> out(2 * Frames);
        // The engine in calls of odd sizes, so that blocks are cut anywhere.
        for (int done = 0, call = 1; done < Frames; call = call * 3 % 1021 + 1) {
            const int n = std::min(call, Frames - done);
            renderFrames(*blocks, out.data() + 2 * done, n, nullptr);
            done += n;
        }
        int mismatches = 0;
        for (int f = 0; f < Frames && mismatches < 5; ++f) {
            baseline::renderFrame(*reference);
            if (reference->frame.outLeft != out[2 * f] || reference->frame.outRight != out[2 * f + 1]) {
                ADD_FAILURE() << "frame " << f << ": per-frame " << reference->frame.outLeft << ","
                              << reference->frame.outRight << ", blocks " << out[2 * f] << "," << out[2 * f + 1];
                ++mismatches;
            }
        }
        // The state both leave: the fades, the delay and reverb heads, each track's chorus and
        // cutoff drive, and the last frame's accumulators.
        EXPECT_TRUE(sameBits(reference->life.masterLevel.load(), blocks->life.masterLevel.load()));
        EXPECT_EQ(reference->delayLineLeft.writePosition, blocks->delayLineLeft.writePosition);
        EXPECT_EQ(reference->delayLineRight.readPosition, blocks->delayLineRight.readPosition);
        EXPECT_EQ(reference->reverb.combWrite, blocks->reverb.combWrite);
        EXPECT_TRUE(sameBits(reference->reverb.lowpassSecond, blocks->reverb.lowpassSecond));
        EXPECT_TRUE(sameBits(reference->frame.mixLeft, blocks->frame.mixLeft));
        for (int t = 0; t < MaxTracks; ++t) {
            SCOPED_TRACE(t);
            const TrackState& a = reference->trackState[t];
            const TrackState& b = blocks->trackState[t];
            EXPECT_EQ(a.chorusWrite, b.chorusWrite);
            EXPECT_TRUE(sameBits(a.chorusReadLeft, b.chorusReadLeft));
            EXPECT_TRUE(sameBits(a.chorusPhase, b.chorusPhase));
            EXPECT_TRUE(sameBits(a.runningCutoff, b.runningCutoff));
            EXPECT_TRUE(sameBits(a.filterEnvelope, b.filterEnvelope));
            EXPECT_EQ(a.declickCount, b.declickCount);
        }
    }
}

// Tracks that each take one edge of the block renderer: sample voices through one-shot ends,
// forward and ping-pong loops, stereo and mono zones, a zone too short to have an interior, high
// and low pitches; patch voices of several tracks ending in the same blocks and in different
// ones; tails that skip the frame loop (no cutoff drive to run, a slide of 0, a running cutoff
// that settles within 1 of its target, a silent filtered track, one-voice crossfades) beside
// ones that need it (a moving cutoff, the LFO, the chorus with and without depth).
std::vector<uint8_t> edgesImage() {
    using namespace images;
    constexpr int Tracks = 10;
    ImageDesc d = empty(Tracks, 16, 2);
    d.tempo = 190;
    d.rowsPerBeat = 8;
    InstrumentDesc oneShot;
    oneShot.sampleFormat = 3;
    oneShot.zones[0] = rawZone(sine(900, 37.0), 3, 48);
    d.instruments.push_back(oneShot);  // 0
    InstrumentDesc looped;
    looped.sampleFormat = 3;
    looped.zones[0] = stereoZone(sine(400, 51.0), sine(400, 23.0), 3, 48);
    setLoop(looped.zones[0], 1, 20, 180);
    d.instruments.push_back(looped);  // 1
    InstrumentDesc pingPong;
    pingPong.sampleFormat = 3;
    pingPong.zones[0] = rawZone(sine(300, 29.0), 3, 48);
    setLoop(pingPong.zones[0], 2, 50, 260);
    d.instruments.push_back(pingPong);  // 2
    InstrumentDesc tiny;
    tiny.sampleFormat = 3;
    tiny.zones[0] = rawZone({12000, -9000, 3000}, 3, 48);
    setLoop(tiny.zones[0], 1, 0, 3);
    d.instruments.push_back(tiny);  // 3
    d.instruments.push_back(patchInstrument(WaveSaw));   // 4
    d.instruments.push_back(patchInstrument(WaveSine));  // 5
    for (int p = 0; p < 2; ++p) {
        for (int row = 0; row < 16; ++row) {
            const auto note = [&](int track, int n, int instrument) {
                setNote(d, p, row, track, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(instrument));
            };
            if (row % 5 == 0) note(0, 70 + row + 7 * p, 0);  // high: a one-shot that ends within a row
            if (row % 8 == 1) note(1, 40 + row, 1);
            if (row % 6 == 2) note(2, 30 + 3 * row, 2);
            if (row % 7 == 0) note(3, 60, 3);
            if (row % 3 == 0) note(4, 36 + row, 4);
            if (row % 3 == 1) setNote(d, p, row, 4, 0, NoteOff, InstrumentNone);
            if (row % 4 == 0) note(5, 48 + row, 5);
            if (row % 4 == 2) setNote(d, p, row, 5, 0, NoteOff, InstrumentNone);
            if (row % 2 == 0) note(6, 55 + row % 5, 4);
            if (row % 6 == 3) note(7, 43, 5);
            if (row % 5 == 1) note(8, 20, 1);  // low: a step far below one entry a frame
            if (row == 3 || row == 11) note(9, 50, 4);
            if (row % 8 == 7) setNote(d, p, row, 9, 0, NoteOff, InstrumentNone);
        }
    }
    d.tracks[0].cutoffSlide = 0.01f;  // filter type 0 with cutoff 127: slides up, then settles
    d.tracks[1].filterType = FilterNone;
    d.tracks[1].voiceCount = 2;
    d.tracks[2].cutoff = 60.0f;  // a slide of 0: the running cutoff stays at 0
    d.tracks[3].filterType = FilterLowpass;  // filtered, often silent
    d.tracks[3].cutoff = 50.0f;
    d.tracks[4].filterType = 2;
    d.tracks[4].cutoff = 30.0f;
    d.tracks[4].cutoffSlide = 0.5f;
    d.tracks[5].filterType = FilterLowpass;
    d.tracks[5].cutoff = 40.0f;
    d.tracks[5].resonance = 60;
    d.tracks[5].lfoEnabled = 1;
    d.tracks[5].lfoRate = 0.5f;
    d.tracks[5].lfoDepth = 20.0f;
    d.tracks[6].chorusEnabled = 1;  // depth 0: a plain delay
    d.tracks[6].chorusInputGain = 0.6f;
    d.tracks[6].chorusRate = 0.003f;
    d.tracks[6].chorusDelay = 300;
    d.tracks[7].chorusEnabled = 1;
    d.tracks[7].chorusInputGain = 0.7f;
    d.tracks[7].chorusPhaseOffset = 1.5707964f;
    d.tracks[7].chorusRate = 0.0005f;
    d.tracks[7].chorusDepth = 0.02f;
    d.tracks[7].chorusFeedback = 0.3f;
    d.tracks[7].chorusDelay = 700;
    d.tracks[8].pan = 0.2f;
    d.tracks[9].filterType = FilterHighpass;
    d.tracks[9].cutoff = 20.0f;
    d.tracks[9].cutoffSlide = 0.002f;
    for (int t = 0; t < Tracks; ++t) {
        d.tracks[t].reverbSend = 0.05f * static_cast<float>(t % 4);
        d.tracks[t].delaySend = 10 * (t % 3);
    }
    d.reverbEnabled = 1;
    d.reverbSize = 7;
    d.reverbDiffusion = 0.5f;
    d.reverbTapDelay = {279, 300};
    d.reverbTapGain = {0.8f, 0.7f};
    d.delayLengthLeft = 1000;
    d.delayLengthRight = 700;
    d.delayFeedbackLeft = 0.3f;
    d.delayFeedbackRight = 0.2f;
    return writeImage(d);
}

}  // namespace

TEST(BaselineMixer, BlocksGiveThePerFrameMixersSamplesOverEveryTestImage) {
    const auto images = testImages();
    ASSERT_GE(images.size(), 8u);
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        // Long enough for note-ons, crossfades, chorus wraps (16384 frames) and delay laps.
        expectSameAsPerFrame(image, 44100 + 16384 + 129);
    }
}

TEST(BaselineMixer, BlocksGiveThePerFrameMixersSamplesOnTheBlockRenderersEdges) {
    expectSameAsPerFrame(edgesImage(), 3 * 44100);
}
