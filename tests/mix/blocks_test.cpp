// Block rendering: however a stream is cut into calls, and so wherever the blocks end
// against the sequencer's row and tick frames, it is the stream of one frame per call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/control.h"
#include "engine/feed.h"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "images.h"
#include "mix/mix.h"
#include "paths.h"
#include "files.h"

using namespace qolv;

namespace {

// `frames` frames of the image, rendered in calls of `chunk` frames (0: renderFrame per frame).
std::vector<int16_t> render(const std::vector<uint8_t>& image, int64_t frames, int chunk) {
    std::unique_ptr<Engine> e = startedEngine(image);
    std::vector<int16_t> out(2 * frames);
    for (int64_t k = 0; k < frames;) {
        if (chunk == 0) {
            renderFrame(*e);
            out[2 * k] = e->frame.outLeft;
            out[2 * k + 1] = e->frame.outRight;
            k += 1;
        } else {
            const int n = static_cast<int>(std::min<int64_t>(chunk, frames - k));
            renderFrames(*e, out.data() + 2 * k, n);
            k += n;
        }
    }
    return out;
}

// The same with the live controls changed at fixed frames (each call ends there): a ramped
// mute and unmute of a chorus track, a gain on another chorus track, a mute at once and its
// release, so that blocks with chorus tracks plain, ramping and with a gain all come up.
std::vector<int16_t> renderWithControls(const std::vector<uint8_t>& image, int64_t frames, int chunk) {
    std::unique_ptr<Engine> e = startedEngine(image);
    struct Change {
        int64_t frame;
        void (*apply)(Engine&);
    };
    const Change changes[] = {
        {700, [](Engine& g) { fadeTrackMuted(g, 0, true); }},
        {1500, [](Engine& g) { setTrackGainDb(g, 1, -6.0); }},
        {2300, [](Engine& g) { fadeTrackMuted(g, 0, false); }},
        {2400, [](Engine& g) { setTrackMuted(g, 2, true); }},
        {4100, [](Engine& g) { setTrackGainDb(g, 1, 0.0); }},
        {5000, [](Engine& g) { setTrackMuted(g, 2, false); }},
    };
    std::vector<int16_t> out(2 * frames);
    size_t next = 0;
    for (int64_t k = 0; k < frames;) {
        while (next < std::size(changes) && changes[next].frame == k) changes[next++].apply(*e);
        const int64_t until = next < std::size(changes) ? changes[next].frame : frames;
        if (chunk == 0) {
            renderFrame(*e);
            out[2 * k] = e->frame.outLeft;
            out[2 * k + 1] = e->frame.outRight;
            k += 1;
        } else {
            const int n = static_cast<int>(std::min<int64_t>({chunk, frames - k, until - k}));
            renderFrames(*e, out.data() + 2 * k, n);
            k += n;
        }
    }
    return out;
}

int64_t firstDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return static_cast<int64_t>(i / 2);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()) / 2);
}

// Short rows (samplesPerRow 332 at tempo 199 and 40 rows per beat: rows of 333 frames, ticks
// of 55 and a row's last frame, whose step ends the row, not a tick frame), so that rows and
// ticks end inside, at and just after blocks of every size; a patch
// voice, a one-shot and a ping-pong sample voice, a stereo zone; notes and note-offs on
// many rows; a fade-in and level changes; a second track that the play matrix switches off
// in the second pattern while its notes still sound.
std::vector<uint8_t> eventsImage() {
    using namespace images;
    ImageDesc d = empty(3, 16, 2);
    d.tempo = 199;
    d.rowsPerBeat = 40;
    d.instruments.push_back(patchInstrument(WaveSaw));
    InstrumentDesc oneShot;
    oneShot.kind = 0;
    oneShot.sampleFormat = 3;
    oneShot.zones[0] = rawZone(sine(700, 37.0), 3, 0);
    d.instruments.push_back(oneShot);
    InstrumentDesc pingPong;
    pingPong.kind = 0;
    pingPong.sampleFormat = 3;
    pingPong.zones[0] = stereoZone(sine(900, 51.0), sine(900, 23.0), 3, 0);
    setLoop(pingPong.zones[0], 2, 100, 800);
    d.instruments.push_back(pingPong);
    for (int p = 0; p < 2; ++p) {
        for (int row = 0; row < 16; ++row) {
            setNote(d, p, row, 0, 0, static_cast<uint8_t>(40 + (row * 5) % 24), 0);
            if (row % 3 == 0) setNote(d, p, row, 1, 0, static_cast<uint8_t>(30 + row), 1);
            if (row == 12) {
                // Sounding on through the end of the pattern, where the matrix switches the
                // track off: a looping sample and a patch voice.
                setNote(d, p, row, 1, 1, 40, 2);
                setNote(d, p, row, 1, 2, 52, 0);
            }
            if (row % 4 == 1) setNote(d, p, row, 2, 0, static_cast<uint8_t>(50 + row), 2);
            if (row % 4 == 3) setNote(d, p, row, 2, 0, NoteOff, InstrumentNone);
        }
        setEffect(d, p, 2, 0, 1, EffectFadeIn, 3);
        setEffect(d, p, 5, 1, 1, EffectSetLevel, 200);
        setEffect(d, p, 9, 2, 2, EffectSetCutoff, 40);
    }
    for (auto& track : d.tracks) {
        track.filterType = FilterLowpass;
        track.cutoff = 60.0f;
        track.chorusEnabled = 1;
        track.chorusInputGain = 0.5f;
        track.chorusRate = 0.01f;
        track.chorusDepth = 0.3f;
        track.chorusDelay = 90;
        track.reverbSend = 0.2f;
        track.delaySend = 30;
    }
    d.tracks[0].voiceCount = 1;  // with the note-on crossfade
    d.tracks[1].noteColumns = 3;
    d.tracks[1].voiceCount = 3;
    d.tracks[2].voiceCount = 4;
    d.playMatrix[1][1] = 0;
    return writeImage(d);
}

TEST(BlockRendering, AnyCutOfTheStreamGivesTheStreamOfSingleFrames) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    cases.emplace_back("events", eventsImage());
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("fuzz/corpus/load")))
        if (entry.path().extension() == ".qolv") cases.emplace_back(entry.path().filename(), readFile(entry.path()));
    ASSERT_GE(cases.size(), 5u);

    constexpr int64_t Frames = 3 * 5293 + 17;
    const int chunks[] = {1, 2, 3, 54, 55, 56, 127, 128, 129, 332, 333, 334, 441, 881, 882, 883, 5293};
    for (const auto& [name, image] : cases) {
        const std::vector<int16_t> single = render(image, Frames, 0);
        if (name == "events") {
            bool sounds = false;
            for (int16_t v : single) sounds = sounds || v != single[0];
            EXPECT_TRUE(sounds);
        }
        for (int chunk : chunks)
            EXPECT_EQ(firstDifference(render(image, Frames, chunk), single), -1) << name << " in calls of " << chunk;
    }
}

TEST(BlockRendering, LiveControlsOnChorusTracksGiveTheStreamOfSingleFramesInAnyCut) {
    const std::vector<uint8_t> image = eventsImage();
    constexpr int64_t Frames = 3 * 5293 + 17;
    const std::vector<int16_t> single = renderWithControls(image, Frames, 0);
    // The controls change the sound: without them the stream differs.
    EXPECT_NE(firstDifference(render(image, Frames, 0), single), -1);
    for (int chunk : {1, 7, 16, 17, 127, 128, 129, 441, 5293})
        EXPECT_EQ(firstDifference(renderWithControls(image, Frames, chunk), single), -1) << "in calls of " << chunk;
}

}  // namespace

namespace {

// An engine with one track sounding a looped sample into both delay lines and the reverb, the
// bus set up as the load and the restart reset set it.
std::unique_ptr<Engine> busEngine(const std::vector<int16_t>& data, int32_t delayLeft, int32_t delayRight,
                                  int32_t tapDelay, int32_t reverbSize) {
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
    buildWaveTables(e.waves);
    SongSettings& s = e.song.settings;
    s.trackCount = 1;
    s.masterVolume = 1.0f;
    s.reverbEnabled = 1;
    s.reverbTapCount = 3;
    for (int i = 0; i < 3; ++i) {
        s.reverbTapDelay[i] = tapDelay + 7 * i;
        s.reverbTapGain[i] = 0.3f;
    }
    s.reverbSize = reverbSize;
    s.reverbDamping = 0.4f;
    s.reverbDiffusion = 0.5f;
    s.delayLengthLeft = delayLeft;
    s.delayLengthRight = delayRight;
    s.delayFeedbackLeft = 0.6f;
    s.delayFeedbackRight = 0.5f;
    e.delayLineLeft.writePosition = e.delayLineRight.writePosition = DelayRingStart;
    e.delayLineLeft.readPosition = DelayRingStart - delayLeft;
    e.delayLineRight.readPosition = DelayRingStart - delayRight;
    TrackSettings& ts = e.song.tracks[0];
    e.song.playMatrix[0][0] = 1;
    ts.voiceCount = 1;
    ts.filterType = FilterNone;
    ts.reverbSend = 0.5f;
    ts.delaySendGain = 0.7f;
    ts.pan = 0.3f;
    updatePanGains(e.song.tracks[0]);
    VoiceSlot& slot = e.slots[0];
    slot.sampleState = SampleStatePlaying;
    slot.sampleLeft = data.data();
    slot.channels = 1;
    slot.length = static_cast<uint32_t>(data.size());
    slot.endIndex = slot.length - 2;
    slot.loopMode = LoopModeForward;
    slot.loopStart = 10;
    slot.loopEnd = static_cast<int32_t>(data.size()) - 10;
    slot.targetStep = (uint64_t{1} << 32) + 12345678;
    slot.zoneLevel = 1.0f;
    slot.targetLevel = 1.0f;
    resetReverb(e);
    e.life.masterLevelTarget.store(1.0f);
    e.life.fadeInTarget.store(1.0f);
    return owner;
}

// The bus in blocks, against the bus one frame at a time, where the delays of its units are
// shorter than a block, zero, or put a read position outside its ring.
TEST(BlockRendering, BusUnitsShorterThanABlockOrOutOfRangeRenderAsFrameByFrame) {
    std::vector<int16_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
    struct Case {
        int32_t delayLeft, delayRight, tapDelay, reverbSize;
    };
    const Case cases[] = {{0, 1, 0, 0},       {5, 127, 1, 1},      {128, 129, 31, 2},    {44100, 15834, 32, 3},
                          {-5, 50000, 33, 94}, {1000, 2, 24999, 40}, {64, 300, 30000, 10}, {44099, 0, 20, -1}};
    constexpr int Frames = 6000;
    for (const Case& c : cases) {
        std::unique_ptr<Engine> single = busEngine(data, c.delayLeft, c.delayRight, c.tapDelay, c.reverbSize);
        std::vector<int16_t> expected(2 * Frames);
        for (int k = 0; k < Frames; ++k) {
            renderFrame(*single);
            expected[2 * k] = single->frame.outLeft;
            expected[2 * k + 1] = single->frame.outRight;
        }
        for (int chunk : {2, 3, 128, 441}) {
            std::unique_ptr<Engine> blocks = busEngine(data, c.delayLeft, c.delayRight, c.tapDelay, c.reverbSize);
            std::vector<int16_t> out(2 * Frames);
            for (int k = 0; k < Frames; k += chunk) renderFrames(*blocks, out.data() + 2 * k, std::min(chunk, Frames - k));
            EXPECT_EQ(firstDifference(out, expected), -1) << c.delayLeft << " " << c.delayRight << " " << c.tapDelay
                                                          << " " << c.reverbSize << " in calls of " << chunk;
            EXPECT_EQ(blocks->frame.mixLeft, single->frame.mixLeft);
            EXPECT_EQ(blocks->frame.mixRight, single->frame.mixRight);
            EXPECT_EQ(std::memcmp(blocks->reverb.allpass, single->reverb.allpass, sizeof single->reverb.allpass), 0);
            EXPECT_EQ(std::memcmp(blocks->delayLineLeft.buffer, single->delayLineLeft.buffer,
                                  sizeof single->delayLineLeft.buffer), 0);
        }
    }
}

}  // namespace
