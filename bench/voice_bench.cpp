// Voice cost per voice-sample: renderSample one sample at a time, and renderVoiceBlocks at each
// dispatch level, on a busy table patch, a busy stereo sample patch and a typical song patch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/feed.h"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "voice/voice.h"
#include "voice/voice_block.h"
#include "voice_sets.h"

using namespace qolv;
using namespace qolv::benchvoices;

namespace {

// Batching samples keeps the cost of the benchmark's own loop small beside the rendering. The item
// count and the time counter multiply by the same constant, so it can change without skewing the
// figure.
constexpr int SamplesPerIteration = 4096;

void runVoice(benchmark::State& state, const BenchPatch& p, uint8_t channels) {
    auto tables = std::make_unique<WaveTables>();
    buildWaveTables(*tables);
    const Zone zone(200000);
    Voice voice;
    loadPatch(voice, p.bytes);
    startNote(voice);
    int32_t osc1Active = 3, osc2Active = 3;
    uint64_t pos1 = 0, pos2 = 0, posSub = 0;
    const uint64_t targetStep = 5000000000ull;  // a little above the stored rate
    const int32_t loopStart = 1000, loopEnd = 190000;
    float right = 0.0f, left = 0.0f;
    for (auto _ : state) {
        for (int n = 0; n < SamplesPerIteration; ++n) {
            left += renderSample(voice, *tables, zone.left.data(), zone.right.data(), channels, 1, loopEnd,
                                 loopEnd - loopStart, right, static_cast<int32_t>(zone.left.size()), 0.9f,
                                 osc1Active, osc2Active, pos1, pos2, posSub, targetStep);
        }
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
    }
    if (voice.state.env1.stage == StageIdle || osc1Active == 0) state.SkipWithError("voice stopped sounding");
    state.SetItemsProcessed(state.iterations() * SamplesPerIteration);
    // Seconds per voice-sample, printed with its SI prefix (e.g. 150n = 150 ns).
    state.counters["time_per_voice_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * SamplesPerIteration,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RenderSampleTableSubFilterShaper(benchmark::State& state) { runVoice(state, busyPatch(WaveSaw, WaveSine), 1); }
void BM_RenderSampleWaveSampleStereo(benchmark::State& state) { runVoice(state, busyPatch(WaveSample, WaveOff), 2); }
void BM_RenderSampleTypical(benchmark::State& state) { runVoice(state, typicalPatch(), 1); }

}  // namespace

// Blocks of many voices, as the track mixer renders a track: `voices` voices of one patch at
// spread pitches and positions, `BenchBlockFrames` frames per call (first argument: the dispatch
// level; second: the voices per call). The voices' records are in one array, as in the engine.

void runBlocks(benchmark::State& state, const BenchPatch& p, uint8_t channels, int level) {
    const int BlockVoices = static_cast<int>(state.range(1));
    const VoiceDispatch dispatch = static_cast<VoiceDispatch>(level);
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // what keeps an unavailable level from being called.
    if (!voiceDispatchAvailable(dispatch)) {
        state.SkipWithError("dispatch level not available here");
        return;
    }
    auto tables = std::make_unique<WaveTables>();
    buildWaveTables(*tables);
    const Zone zone(200000);
    auto voices = std::make_unique<Voice[]>(BlockVoices);
    // The jobs hold raw pointers into voices, zone, gain and out, so none of those may be resized
    // or freed before the last call.
    std::vector<VoiceBlockJob> jobs(BlockVoices);
    std::vector<float> gain(BenchBlockFrames, 0.9f);
    // Two separate runs of frames per voice, left then right. Voice 3 writes left from index 1536
    // and right from 1792.
    std::vector<float> out(2 * BlockVoices * BenchBlockFrames);
    const int32_t loopStart = 1000, loopEnd = 190000;
    for (int k = 0; k < BlockVoices; ++k) {
        loadPatch(voices[k], p.bytes);
        startNote(voices[k]);
        VoiceBlockJob& job = jobs[k];
        job.voice = &voices[k];
        // The last value is the target step, spread so that voices move at different speeds. With
        // the whole sample index in the upper 32 bits, voice 0 steps by about 0.93 samples and
        // voice 15 by about 1.46.
        job.source = {zone.left.data(), zone.right.data(), channels, 1, loopEnd, loopEnd - loopStart,
                      static_cast<int32_t>(zone.left.size()), 4000000000ull + 150000000ull * static_cast<uint64_t>(k)};
        // The cast to 64 bits must come before the shift, since shifting a 32-bit int by 32 is
        // undefined. The products before it fit in an int: at 64 voices the largest sum is 3000 +
        // 1299709 * 63 = 81884667.
        job.osc = {3, 3, static_cast<uint64_t>(1000 + 7919 * k) << 32, static_cast<uint64_t>(2000 + 104729 * k) << 32,
                   static_cast<uint64_t>(3000 + 1299709 * k) << 32};
        job.gain = gain.data();
        job.outLeft = &out[static_cast<size_t>(2 * k) * BenchBlockFrames];
        job.outRight = &out[static_cast<size_t>(2 * k + 1) * BenchBlockFrames];
    }
    for (auto _ : state) {
        renderVoiceBlocksWith(dispatch, jobs.data(), BlockVoices, *tables, BenchBlockFrames);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the output memory is read here, so the stores through the job
        // pointers have to happen.
        benchmark::ClobberMemory();
    }
    // `rendered` counts the frames of the latest call alone, so a full last block shows that the
    // voice was still sounding at the end.
    for (const VoiceBlockJob& job : jobs)
        if (job.rendered != BenchBlockFrames) state.SkipWithError("voice stopped sounding");
    state.SetLabel(std::string(voiceDispatchName(dispatch)) + ", " + std::to_string(BlockVoices) + " voices");
    const double voiceSamples = static_cast<double>(state.iterations()) * BlockVoices * BenchBlockFrames;
    state.SetItemsProcessed(static_cast<int64_t>(voiceSamples));
    state.counters["time_per_voice_sample"] =
        benchmark::Counter(voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BlocksTableSubFilterShaper(benchmark::State& state) {
    runBlocks(state, busyPatch(WaveSaw, WaveSine), 1, static_cast<int>(state.range(0)));
}
// Every level with 16 voices per call, and the lane levels with fewer.
void levelsAndVoices(benchmark::internal::Benchmark* b) {
    // The pair's first number arrives as state.range(0) and the second as state.range(1).
    for (int level = 0; level < VoiceDispatchCount; ++level) b->Args({level, 16});
    // 16 is left out because the loop above already registers it for these levels. Eight counts at
    // three levels add 24 runs.
    for (int voices : {1, 2, 3, 4, 5, 6, 8, 64})
        for (int level : {VoiceDispatchScalar, VoiceDispatchAvx2, VoiceDispatchAvx512}) b->Args({level, voices});
}
void BM_BlocksWaveSampleStereo(benchmark::State& state) {
    runBlocks(state, busyPatch(WaveSample, WaveOff), 2, static_cast<int>(state.range(0)));
}
void BM_BlocksTypical(benchmark::State& state) { runBlocks(state, typicalPatch(), 1, static_cast<int>(state.range(0))); }

// The engine's whole capacity: 16 tracks of 16 voices, every voice sounding, with the voices of
// a track rendered by one call per block, as the track mixer does (first argument: the dispatch
// level), against renderSample frame by frame over all 256 voices, as the track mixer did
// before blocks (level -1). With 256 records of voice state the per-frame visits lose the cache.
void runTracks(benchmark::State& state, const BenchPatch& p, uint8_t channels) {
    const int level = static_cast<int>(state.range(0));
    if (level >= 0 && !voiceDispatchAvailable(static_cast<VoiceDispatch>(level))) {
        state.SkipWithError("dispatch level not available here");
        return;
    }
    TrackVoices set(p, channels);
    std::vector<VoiceBlockJob>& jobs = set.jobs;
    const WaveTables* tables = set.tables.get();
    constexpr int Voices = TrackVoices::Voices;
    for (auto _ : state) {
        if (level < 0) {
            for (int n = 0; n < BenchBlockFrames; ++n) {
                for (VoiceBlockJob& job : jobs) {
                    const VoiceSource& s = job.source;
                    OscState& o = job.osc;
                    float right = 0.0f;
                    job.outLeft[n] = renderSample(*job.voice, *tables, s.sampleLeft, s.sampleRight, s.channels,
                                                  s.loopMode, s.end, s.loopLength, right, s.playLimit, job.gain[n],
                                                  o.osc1Active, o.osc2Active, o.pos1, o.pos2, o.posSub, s.targetStep);
                    job.outRight[n] = right;
                }
            }
        } else {
            set.render(static_cast<VoiceDispatch>(level));
        }
        benchmark::DoNotOptimize(set.out.data());
        benchmark::ClobberMemory();
    }
    if (!set.sounding()) state.SkipWithError("voice stopped sounding");
    state.SetLabel(level < 0 ? std::string("renderSample frame by frame") : voiceDispatchName(static_cast<VoiceDispatch>(level)));
    const double voiceSamples = static_cast<double>(state.iterations()) * Voices * BenchBlockFrames;
    state.SetItemsProcessed(static_cast<int64_t>(voiceSamples));
    state.counters["time_per_voice_sample"] =
        benchmark::Counter(voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TracksTypical(benchmark::State& state) { runTracks(state, typicalPatch(), 1); }
void BM_TracksTableSubFilterShaper(benchmark::State& state) { runTracks(state, busyPatch(WaveSaw, WaveSine), 1); }
void BM_TracksWaveSampleStereo(benchmark::State& state) { runTracks(state, busyPatch(WaveSample, WaveOff), 2); }

// The voices of the 16x16 stress image as they sound two seconds in: its own patches, zones and
// note states, a call per track and 256-frame block (first argument: the dispatch level; -1:
// renderSample frame by frame over every voice). The voices run on from there; the figure
// counts the voice-samples rendered.
void BM_StressImageVoices(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    if (level >= 0 && !voiceDispatchAvailable(static_cast<VoiceDispatch>(level))) {
        state.SkipWithError("dispatch level not available here");
        return;
    }
    std::ifstream in(std::string(QOLV_SOURCE_DIR) + "/tests/fixtures/render/stress.qolv", std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
    OfflineFeed feed;
    prepareOffline(e, feed, 100);
    if (image.empty() || !loadAndStart(e, feed, image.data(), image.size(), nullptr)) {
        state.SkipWithError("the stress image does not load");
        return;
    }
    for (int n = 0; n < 2 * SampleRate; ++n) renderFrame(e);
    EngineVoices set(e);
    std::vector<VoiceBlockJob>& jobs = set.jobs;
    double voiceSamples = 0;
    for (auto _ : state) {
        if (level < 0) {
            for (VoiceBlockJob& job : jobs) job.rendered = 0;
            for (int n = 0; n < BenchBlockFrames; ++n) {
                for (VoiceBlockJob& job : jobs) {
                    Voice& v = *job.voice;
                    if (!voiceSounding(v)) continue;
                    const VoiceSource& s = job.source;
                    OscState& o = job.osc;
                    float right = 0.0f;
                    job.outLeft[n] = renderSample(v, e.waves, s.sampleLeft, s.sampleRight, s.channels, s.loopMode,
                                                  s.end, s.loopLength, right, s.playLimit, job.gain[n], o.osc1Active,
                                                  o.osc2Active, o.pos1, o.pos2, o.posSub, s.targetStep);
                    job.outRight[n] = right;
                    ++job.rendered;
                }
            }
            for (const VoiceBlockJob& job : jobs) voiceSamples += job.rendered;
        } else {
            voiceSamples += static_cast<double>(set.render(static_cast<VoiceDispatch>(level), e.waves));
        }
        benchmark::DoNotOptimize(set.out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel((level < 0 ? std::string("renderSample frame by frame")
                              : std::string(voiceDispatchName(static_cast<VoiceDispatch>(level)))) +
                   ", " + std::to_string(jobs.size()) + " voices at the start");
    state.SetItemsProcessed(static_cast<int64_t>(voiceSamples));
    state.counters["time_per_voice_sample"] =
        benchmark::Counter(voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RenderSampleTableSubFilterShaper);
BENCHMARK(BM_RenderSampleWaveSampleStereo);
BENCHMARK(BM_RenderSampleTypical);
BENCHMARK(BM_BlocksTableSubFilterShaper)->Apply(levelsAndVoices);
BENCHMARK(BM_BlocksWaveSampleStereo)->Apply(levelsAndVoices);
BENCHMARK(BM_BlocksTypical)->Apply(levelsAndVoices);
// DenseRange includes both ends, so the last run is level VoiceDispatchCount - 1 and -1 adds the
// renderSample path.
BENCHMARK(BM_TracksTypical)->DenseRange(-1, VoiceDispatchCount - 1);
BENCHMARK(BM_TracksTableSubFilterShaper)->DenseRange(-1, VoiceDispatchCount - 1);
BENCHMARK(BM_TracksWaveSampleStereo)->DenseRange(-1, VoiceDispatchCount - 1);
BENCHMARK(BM_StressImageVoices)->DenseRange(-1, VoiceDispatchCount - 1);
