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

using namespace qolv;

namespace {

struct BenchPatch {
    uint8_t bytes[PatchBytes] = {};
    void setFloat(int offset, float v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setInt32(int offset, int32_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setInt64(int offset, int64_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setCell(int row, int column, float v) { setFloat(modCellOffset(row, column), v); }
    void setEnvelope(int offset, float attack, float decay, float sustain, float releaseValue) {
        setFloat(offset + EnvAttack, attack);
        setFloat(offset + EnvDecay, decay);
        setFloat(offset + EnvSustain, sustain);
        setFloat(offset + EnvRelease, releaseValue);
    }
};

// A busy patch: both LFOs moving pitch, shape, level and the filter; envelopes that settle
// into a long sustain so the voice keeps sounding for the whole run.
BenchPatch busyPatch(uint8_t wave1, uint8_t wave2) {
    BenchPatch p;
    p.bytes[PatchWave1] = wave1;
    p.bytes[PatchWave2] = wave2;
    p.setFloat(PatchShape1, 0.4f);
    p.setFloat(PatchShape2, 0.3f);
    p.setFloat(PatchDetuneA, 0.01f);
    p.setFloat(PatchDetuneB, -0.003f);
    p.setFloat(PatchFilterCutoff, 0.3f);
    p.setFloat(PatchFilterResonance, 0.6f);
    p.bytes[PatchFilterMode] = 0;
    p.setEnvelope(PatchEnv1, 0.5f, 4.0f, 0.7f, 2.0f);
    p.setEnvelope(PatchEnv2, 0.8f, 3.0f, 0.6f, 2.0f);
    p.setEnvelope(PatchModEnv1, 2.0f, 1.0f, 0.8f, 1.0f);
    p.setEnvelope(PatchModEnv2, 1.0f, 2.0f, 0.5f, 1.0f);
    p.setInt32(PatchLfo1Rate, 20);
    p.setInt32(PatchLfo2Rate, 7);
    p.setCell(ModRowMod1, ModToPitch1, 0.01f);
    p.setCell(ModRowMod1, ModToPitch2, 0.012f);
    p.setCell(ModRowEnv1, ModToShape1, 1.0f);
    p.setCell(ModRowMod2, ModToShape2, 0.5f);
    p.setCell(ModRowEnv2, ModToShape2, 1.0f);
    p.setCell(ModRowEnv1, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv1, ModToLevel2, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel2, 1.0f);
    p.setCell(ModRowMod2, ModToLevel2, 0.2f);
    p.setCell(ModRowMod2, ModToCutoff, 0.2f);
    p.setCell(ModRowEnv1, ModToCutoff, 0.3f);
    p.setCell(ModRowMod1, ModToResonance, 0.1f);
    p.setFloat(PatchSubLevel, 0.5f);
    p.bytes[PatchSubEnabled] = 1;
    p.setInt64(PatchGlideStep, int64_t{1} << 22);
    p.setFloat(PatchOutputGain, 0.8f);
    p.setFloat(PatchShaperAmount, 2.5f);
    return p;
}

// What most song patches look like: two detuned saws and the sub, a low-pass whose cutoff
// one LFO moves, the amplitude envelopes and no shaping.
BenchPatch typicalPatch() {
    BenchPatch p;
    p.bytes[PatchWave1] = WaveSaw;
    p.bytes[PatchWave2] = WaveSaw;
    p.setFloat(PatchDetuneA, 0.004f);
    p.setFloat(PatchFilterCutoff, 0.35f);
    p.setFloat(PatchFilterResonance, 0.4f);
    p.bytes[PatchFilterMode] = 0;
    p.setEnvelope(PatchEnv1, 0.05f, 4.0f, 0.7f, 2.0f);
    p.setEnvelope(PatchEnv2, 0.05f, 4.0f, 0.7f, 2.0f);
    p.setEnvelope(PatchModEnv1, 1.0f, 1.0f, 1.0f, 1.0f);
    p.setEnvelope(PatchModEnv2, 0.0f, 0.0f, 0.0f, 0.0f);
    p.setInt32(PatchLfo1Rate, 12);
    p.setInt32(PatchLfo2Rate, 0);
    p.setCell(ModRowEnv1, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv1, ModToLevel2, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel2, 1.0f);
    p.setCell(ModRowMod1, ModToCutoff, 0.2f);
    p.setFloat(PatchSubLevel, 0.5f);
    p.bytes[PatchSubEnabled] = 1;
    p.setFloat(PatchOutputGain, 0.8f);
    p.setFloat(PatchShaperAmount, 1.0f);
    return p;
}

struct Zone {
    std::vector<int16_t> left, right;
    explicit Zone(int n) : left(n), right(n) {
        uint32_t r = 12345;
        for (int k = 0; k < n; ++k) {
            r = r * 1664525u + 1013904223u;
            left[k] = static_cast<int16_t>(r >> 16);
            right[k] = static_cast<int16_t>(r >> 8);
        }
    }
};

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
constexpr int BenchBlockFrames = 256;

void runBlocks(benchmark::State& state, const BenchPatch& p, uint8_t channels, int level) {
    const int BlockVoices = static_cast<int>(state.range(1));
    const VoiceDispatch dispatch = static_cast<VoiceDispatch>(level);
    if (!voiceDispatchAvailable(dispatch)) {
        state.SkipWithError("dispatch level not available here");
        return;
    }
    auto tables = std::make_unique<WaveTables>();
    buildWaveTables(*tables);
    const Zone zone(200000);
    auto voices = std::make_unique<Voice[]>(BlockVoices);
    std::vector<VoiceBlockJob> jobs(BlockVoices);
    std::vector<float> gain(BenchBlockFrames, 0.9f);
    std::vector<float> out(2 * BlockVoices * BenchBlockFrames);
    const int32_t loopStart = 1000, loopEnd = 190000;
    for (int k = 0; k < BlockVoices; ++k) {
        loadPatch(voices[k], p.bytes);
        startNote(voices[k]);
        VoiceBlockJob& job = jobs[k];
        job.voice = &voices[k];
        job.source = {zone.left.data(), zone.right.data(), channels, 1, loopEnd, loopEnd - loopStart,
                      static_cast<int32_t>(zone.left.size()), 4000000000ull + 150000000ull * static_cast<uint64_t>(k)};
        job.osc = {3, 3, static_cast<uint64_t>(1000 + 7919 * k) << 32, static_cast<uint64_t>(2000 + 104729 * k) << 32,
                   static_cast<uint64_t>(3000 + 1299709 * k) << 32};
        job.gain = gain.data();
        job.outLeft = &out[static_cast<size_t>(2 * k) * BenchBlockFrames];
        job.outRight = &out[static_cast<size_t>(2 * k + 1) * BenchBlockFrames];
    }
    for (auto _ : state) {
        renderVoiceBlocksWith(dispatch, jobs.data(), BlockVoices, *tables, BenchBlockFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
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
    for (int level = 0; level < VoiceDispatchCount; ++level) b->Args({level, 16});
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
    constexpr int Tracks = 16, PerTrack = 16, Voices = Tracks * PerTrack;
    auto tables = std::make_unique<WaveTables>();
    buildWaveTables(*tables);
    const Zone zone(200000);
    auto voices = std::make_unique<Voice[]>(Voices);
    std::vector<VoiceBlockJob> jobs(Voices);
    std::vector<float> gain(BenchBlockFrames, 0.9f);
    std::vector<float> out(2 * Voices * BenchBlockFrames);
    const int32_t loopStart = 1000, loopEnd = 190000;
    for (int k = 0; k < Voices; ++k) {
        loadPatch(voices[k], p.bytes);
        startNote(voices[k]);
        VoiceBlockJob& job = jobs[k];
        job.voice = &voices[k];
        job.source = {zone.left.data(), zone.right.data(), channels, 1, loopEnd, loopEnd - loopStart,
                      static_cast<int32_t>(zone.left.size()), 4000000000ull + 15000000ull * static_cast<uint64_t>(k)};
        job.osc = {3, 3, static_cast<uint64_t>(1000 + 7919 * k) << 32, static_cast<uint64_t>(2000 + 10472 * k) << 32,
                   static_cast<uint64_t>(3000 + 12997 * k) << 32};
        job.gain = gain.data();
        job.outLeft = &out[static_cast<size_t>(2 * k) * BenchBlockFrames];
        job.outRight = &out[static_cast<size_t>(2 * k + 1) * BenchBlockFrames];
    }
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
            for (int t = 0; t < Tracks; ++t)
                renderVoiceBlocksWith(static_cast<VoiceDispatch>(level), &jobs[t * PerTrack], PerTrack, *tables,
                                      BenchBlockFrames);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    for (int k = 0; k < Voices; ++k)
        if (voices[k].state.env1.stage == StageIdle) state.SkipWithError("voice stopped sounding");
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
    std::vector<VoiceBlockJob> jobs;
    std::vector<int> trackStart;
    std::vector<float> out(2 * MaxVoices * BenchBlockFrames);
    std::vector<std::vector<float>> gains;
    for (int v = 0; v < MaxVoices; ++v) {
        if (v % VoicesPerTrack == 0) trackStart.push_back(static_cast<int>(jobs.size()));
        const Voice& voice = e.voices[v];
        if (!voiceSounding(voice)) continue;
        const VoiceSlot& sl = e.slots[v];
        const bool looped = sl.loopMode > 0;
        VoiceBlockJob job;
        job.voice = &e.voices[v];
        job.source = {sl.sampleLeft, sl.sampleRight, sl.channels, sl.loopMode,
                      looped ? sl.loopEnd : static_cast<int32_t>(sl.endIndex), looped ? sl.loopLength : 0,
                      static_cast<int32_t>(sl.length), sl.targetStep};
        job.osc = {sl.osc1Active, sl.osc2Active, sl.pos1, sl.pos2, sl.posSub};
        gains.emplace_back(BenchBlockFrames, static_cast<float>(static_cast<double>(sl.zoneLevel) * sl.currentLevel));
        jobs.push_back(job);
    }
    trackStart.push_back(static_cast<int>(jobs.size()));
    for (size_t j = 0; j < jobs.size(); ++j) {
        jobs[j].gain = gains[j].data();
        jobs[j].outLeft = &out[2 * j * BenchBlockFrames];
        jobs[j].outRight = &out[(2 * j + 1) * BenchBlockFrames];
    }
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
        } else {
            for (size_t t = 0; t + 1 < trackStart.size(); ++t)
                renderVoiceBlocksWith(static_cast<VoiceDispatch>(level), &jobs[trackStart[t]],
                                      trackStart[t + 1] - trackStart[t], e.waves, BenchBlockFrames);
        }
        for (const VoiceBlockJob& job : jobs) voiceSamples += job.rendered;
        benchmark::DoNotOptimize(out.data());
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
BENCHMARK(BM_TracksTypical)->DenseRange(-1, VoiceDispatchCount - 1);
BENCHMARK(BM_TracksTableSubFilterShaper)->DenseRange(-1, VoiceDispatchCount - 1);
BENCHMARK(BM_TracksWaveSampleStereo)->DenseRange(-1, VoiceDispatchCount - 1);
BENCHMARK(BM_StressImageVoices)->DenseRange(-1, VoiceDispatchCount - 1);
