// Benchmarks of the per-frame path, reported as frames per second and as a multiple of real
// time (44100 frames per second).
#include <benchmark/benchmark.h>

#include <memory>

#include "engine.h"
#include "mix/mix.h"

namespace {

constexpr double SampleRate = 44100.0;

void reportFrames(benchmark::State& state, int64_t framesPerIteration) {
    const double frames = static_cast<double>(state.iterations() * framesPerIteration);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / SampleRate, benchmark::Counter::kIsRate);
}

// The bus with every effect running and no voice: 16 chorus tracks, both delay lines, the
// reverb with 10 combs.
std::unique_ptr<Engine> silentBus(bool distinctChorus) {
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
    SongSettings& s = e.song.settings;
    s.trackCount = 16;
    s.masterVolume = 1.0f;
    s.reverbEnabled = 1;
    s.reverbTapCount = 10;
    for (int i = 0; i < 10; ++i) {
        s.reverbTapDelay[i] = 1500 + 211 * i;
        s.reverbTapGain[i] = 0.09f;
    }
    s.reverbSize = 40;
    s.reverbDamping = 0.4f;
    s.reverbDiffusion = 0.6f;
    s.delayLengthLeft = 15834;
    s.delayLengthRight = 11025;
    s.delayFeedbackLeft = 0.4f;
    s.delayFeedbackRight = 0.3f;
    e.delayLineLeft.writePosition = e.delayLineRight.writePosition = 44100;
    e.delayLineLeft.readPosition = 44100 - s.delayLengthLeft;
    e.delayLineRight.readPosition = 44100 - s.delayLengthRight;
    for (int t = 0; t < 16; ++t) {
        TrackSettings& ts = e.song.tracks[t];
        e.song.playMatrix[0][t] = 1;
        ts.voiceCount = 16;
        ts.chorusEnabled = 1;
        ts.chorusInputGain = 0.5f;
        ts.chorusFeedback = 0.3f;
        // Alike chorus settings let tracks share their read-head speeds; distinct ones do not.
        ts.chorusRate = distinctChorus ? 0.0002f + 0.00001f * t : 0.0002f;
        ts.chorusDepth = distinctChorus ? 0.004f + 0.0001f * t : 0.004f;
        ts.chorusPhaseOffset = 1.5f;
        ts.chorusDelay = 700;
        ts.reverbSend = 0.2f;
        ts.delaySendGain = 0.2f;
        ts.pan = 0.5f;
        updatePanGains(e, t);
        e.trackState[t].chorusWrite = 8192;
        e.trackState[t].chorusReadLeft = e.trackState[t].chorusReadRight = 8192 - 700;
    }
    resetReverb(e);
    e.life.masterLevelTarget.store(1.0f);
    e.life.fadeInTarget.store(1.0f);
    return owner;
}

void BM_SilentBus(benchmark::State& state) {
    std::unique_ptr<Engine> e = silentBus(state.range(0) != 0);
    constexpr int Frames = 441;
    for (auto _ : state) {
        for (int n = 0; n < Frames; ++n) renderFrame(*e);
        benchmark::DoNotOptimize(e->frame.outLeft);
    }
    reportFrames(state, Frames);
}
BENCHMARK(BM_SilentBus)->ArgName("distinctChorus")->Arg(0)->Arg(1);

}  // namespace
