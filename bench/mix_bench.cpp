// Benchmarks of the per-frame path, reported as frames per second and as a multiple of real
// time (44100 frames per second).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/control.h"
#include "engine/feed.h"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"
#include "mix/chorus_speed.h"
#include "mix_baseline.h"
#include "parallel/track_pool.h"
#include "song/image_model.h"
#include "voice/voice_block.h"

using namespace qolv;

namespace {

// Times audio rendering on synthetic and stored songs, pairing most engine runs with a per-frame
// baseline so the two can be compared. Song benchmarks take an image through `started`, which
// yields a loaded engine or marks the run as skipped, then attach a track pool and render.
// `silentBus` instead fills an engine's settings by hand. Engine state carries over from one timed
// render to the next unless the benchmark loads a new engine. The last parts time the chorus speed
// function alone and the CPU use of paced visits.
constexpr double SampleRate = 44100.0;

void reportFrames(benchmark::State& state, int64_t framesPerIteration) {
    // The total covers all iterations, and the library divides it by the measured time. For
    // example, 100 iterations of 4410 frames are 441000 frames; in one second that is 441000
    // frames/s and an x_realtime of 10.
    const double frames = static_cast<double>(state.iterations() * framesPerIteration);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / SampleRate, benchmark::Counter::kIsRate);
}

// The bus with every effect running and no voice: 16 chorus tracks, both delay lines, the
// reverb with 10 combs.
std::unique_ptr<Engine> silentBus(bool distinctChorus) {
    // The caller owns the engine; `e` and `s` are only references into it, so they must not
    // outlive `owner`.
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
    SongSettings& s = e.song.settings;
    s.trackCount = 16;
    s.masterVolume = 1.0f;
    s.reverbEnabled = 1;
    s.reverbTapCount = 10;
    for (int i = 0; i < 10; ++i) {
        // The taps run from 1500 to 3399 frames in steps of 211, so no two share a delay.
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
    e.delayLineLeft.writePosition = e.delayLineRight.writePosition = DelayRingStart;
    // The read position trails the write position by the delay length, so both lengths must be set
    // before these lines. Changing a length later would leave the old distance in place.
    e.delayLineLeft.readPosition = DelayRingStart - s.delayLengthLeft;
    e.delayLineRight.readPosition = DelayRingStart - s.delayLengthRight;
    for (int t = 0; t < 16; ++t) {
        TrackSettings& ts = e.song.tracks[t];
        e.song.playMatrix[0][t] = 1;
        ts.voiceCount = 16;
        ts.chorusEnabled = 1;
        ts.chorusInputGain = 0.5f;
        ts.chorusFeedback = 0.3f;
        // Alike chorus settings let tracks share their read-head speeds; distinct ones do not.
        ts.chorusRate = distinctChorus ? 0.0002f + 0.00001f * t : 0.0002f;
        // With distinct settings, track 15 gets a rate of 0.00035 and a depth of 0.0055, against
        // 0.0002 and 0.004 on track 0.
        ts.chorusDepth = distinctChorus ? 0.004f + 0.0001f * t : 0.004f;
        ts.chorusPhaseOffset = 1.5f;
        ts.chorusDelay = 700;
        ts.reverbSend = 0.2f;
        ts.delaySendGain = 0.2f;
        ts.pan = 0.5f;
        // This must follow the assignment to `ts.pan`, as the gains are worked out from the
        // track's settings.
        updatePanGains(e.song.tracks[t]);
        e.trackState[t].chorusWrite = 8192;
        // Both read heads start 700 frames behind the write head, at 7492, which matches the
        // `chorusDelay` set above. Keep the two numbers equal.
        e.trackState[t].chorusReadLeft = e.trackState[t].chorusReadRight = 8192 - 700;
    }
    resetReverb(e);
    e.life.masterLevelTarget.store(1.0f);
    e.life.fadeInTarget.store(1.0f);
    return owner;
}

// Renders `frames` frames with the per-frame baseline or the engine's blocks, in visits of 441
// frames (10 ms) as the offline renderer and the player's feeder render.
void renderFramesWith(bool baselineRenderer, Engine& e, int64_t frames) {
    if (baselineRenderer) {
        // The baseline has no block interface here, so it is called once per frame and the visit
        // size plays no part.
        for (int64_t k = 0; k < frames; ++k) baseline::renderFrame(e);
        return;
    }
    // Room for one visit of interleaved left and right samples. Each visit overwrites the last,
    // since only the time matters and not the audio.
    int16_t out[2 * 441];
    // The last visit is cut to what remains: 1000 frames become visits of 441, 441 and 118.
    // Without the `min` the engine would render more frames than the caller counts, and the rates
    // would come out too low.
    for (int64_t k = 0; k < frames; k += 441) renderFrames(e, out, static_cast<int>(std::min<int64_t>(441, frames - k)));
}

// Arguments: distinct chorus settings per track (0 or 1), the chorus on (1) or off (0, the bus
// alone), the baseline renderer (1) or the engine (0).
void BM_SilentBus(benchmark::State& state) {
    std::unique_ptr<Engine> e = silentBus(state.range(0) != 0);
    // Only the chorus flags are cleared after the common setup, so delays, reverb and sends stay
    // the same and the difference between the runs is the cost of the chorus.
    if (state.range(1) == 0)
        for (auto& t : e->song.tracks) t.chorusEnabled = 0;
    const bool base = state.range(2) != 0;
    // 4410 frames are 100 ms of audio, exactly ten visits of 441, so no short visit distorts the
    // engine's figure.
    constexpr int Frames = 4410;
    for (auto _ : state) {
        renderFramesWith(base, *e, Frames);
        // Keeps an output value observable, so that the compiler cannot treat the rendering as
        // dead work.
        benchmark::DoNotOptimize(e->frame.outLeft);
    }
    reportFrames(state, Frames);
}
// Rows come in pairs, baseline then engine, with the other settings equal. Distinct settings with
// the chorus off are not run.
BENCHMARK(BM_SilentBus)
    ->ArgNames({"distinctChorus", "chorus", "baseline"})
    ->Args({0, 1, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0});

// --- Whole songs -------------------------------------------------------------------------

std::array<uint8_t, 38> emptyCell() {
    std::array<uint8_t, 38> c{};
    for (int k = 0; k < 16; ++k) {
        // Column k holds its note at byte 2k and its instrument at 2k + 1, so the 16 columns fill
        // bytes 0 to 31. The zeroed array alone would not do, as an empty column is marked by
        // these constants.
        c[2 * k] = NoteEmpty;
        c[2 * k + 1] = InstrumentNone;
    }
    c[CellVolume] = 255;
    c[CellPan] = 255;
    return c;
}

// Copies the bytes in the machine's own order, with `memcpy` because the offset need not be
// aligned for a float. Nothing checks the range: `offset` plus four must not pass 260.
void putFloat(std::array<uint8_t, 260>& b, int offset, float v) { std::memcpy(b.data() + offset, &v, sizeof v); }
void putInt32(std::array<uint8_t, 260>& b, int offset, int32_t v) { std::memcpy(b.data() + offset, &v, sizeof v); }
// An envelope is four floats in a row, so it takes 16 bytes from `offset`.
void putEnvelope(std::array<uint8_t, 260>& b, int offset, float a, float d, float s, float r) {
    putFloat(b, offset, a);
    putFloat(b, offset + 4, d);
    putFloat(b, offset + 8, s);
    putFloat(b, offset + 12, r);
}

// A full patch: two oscillators, the sub-oscillator, LFO pitch modulation, shaper and filter.
std::array<uint8_t, 260> heavyPatch(uint8_t wave1, uint8_t wave2) {
    // Starts from all zeros, so each field not written below, including every other modulation
    // cell, stays zero.
    std::array<uint8_t, 260> b{};
    b[PatchWave1] = wave1;
    b[PatchWave2] = wave2;
    putFloat(b, PatchShape1, 0.2f);
    putFloat(b, PatchDetuneA, 0.01f);
    putFloat(b, PatchFilterCutoff, 0.3f);
    putFloat(b, PatchFilterResonance, 0.4f);
    b[PatchFilterMode] = 0;
    putEnvelope(b, PatchEnv1, 2.0f, 40.0f, 0.7f, 8.0f);
    putEnvelope(b, PatchEnv2, 3.0f, 30.0f, 0.6f, 8.0f);
    putEnvelope(b, PatchModEnv1, 1.0f, 20.0f, 0.5f, 8.0f);
    putEnvelope(b, PatchModEnv2, 1.0f, 20.0f, 0.5f, 8.0f);
    putInt32(b, PatchLfo1Rate, 3);
    putInt32(b, PatchLfo2Rate, 5);
    putFloat(b, modCellOffset(ModRowMod1, ModToPitch1), 0.002f);
    putFloat(b, modCellOffset(ModRowMod2, ModToCutoff), 0.05f);
    // Both envelope rows feed both level columns at full amount, which makes four cells of 1.0.
    for (int column : {ModToLevel1, ModToLevel2}) {
        putFloat(b, modCellOffset(ModRowEnv1, column), 1.0f);
        putFloat(b, modCellOffset(ModRowEnv2, column), 1.0f);
    }
    putFloat(b, PatchSubLevel, 0.5f);
    b[PatchSubEnabled] = 1;
    putFloat(b, PatchOutputGain, 0.5f);
    putFloat(b, PatchShaperAmount, 2.0f);
    return b;
}

ZoneDesc loopedStereoZone() {
    ZoneDesc z;
    z.present = true;
    z.rootKey = 0;
    // `length` must agree with the sizes given to both channels below, and the loop from 1000 to
    // 7000 must lie within it.
    z.length = 8192;
    z.level = 1.0f;
    z.channels = 2;
    z.loopMode = LoopModePingPong;
    z.loopStart = 1000;
    z.loopEnd = 7000;
    z.left.raw.resize(8192);
    z.right.raw.resize(8192);
    for (int k = 0; k < 8192; ++k) {
        // The steps give periods of about 100 samples on the left and 133 on the right, so the
        // channels differ. The peak of 12000 fits in 16 bits.
        z.left.raw[k] = static_cast<int16_t>(std::lround(12000 * std::sin(k * 0.0628)));
        z.right.raw[k] = static_cast<int16_t>(std::lround(12000 * std::sin(k * 0.0471)));
    }
    return z;
}

// 16 tracks of 16 voices, every voice sounding: patch instruments (tables and zone data) and
// sample instruments, every filter type, cutoff LFOs, a chorus with its own settings on every
// track, both delays and the reverb with 10 combs. Two patterns whose notes retrigger halfway.
std::vector<uint8_t> stressImage() {
    ImageDesc d;
    d.trackCount = 16;
    d.order = {0, 1};
    // One entry per track, indexed by `t` below; a change of the track count needs a change here
    // too.
    const int32_t filterTypes[16] = {FilterLowpassCascade,
                                     FilterLowpass,
                                     FilterPeaking,
                                     FilterDrive,
                                     FilterDriveResonant,
                                     FilterHighpass,
                                     9,
                                     3,
                                     FilterLowpassCascade,
                                     FilterLowpass,
                                     FilterPeaking,
                                     FilterDrive,
                                     FilterDriveResonant,
                                     FilterHighpass,
                                     0,
                                     FilterNone};
    for (int t = 0; t < 16; ++t) {
        TrackDesc tr;
        tr.noteColumns = 16;
        tr.voiceCount = 16;
        tr.cutoff = 70.0f + t;
        tr.cutoffSlide = 0.001f;
        // Spreads the tracks evenly from 0 for the first to 1 for the last.
        tr.pan = static_cast<float>(t) / 15.0f;
        tr.filterType = filterTypes[t];
        tr.resonance = 30 + 4 * t;
        tr.reverbSend = 0.3f;
        tr.delaySend = 20;
        tr.lfoEnabled = 1;
        tr.lfoRate = 0.5f + 0.1f * t;
        tr.lfoDepth = 10.0f;
        tr.chorusEnabled = 1;
        tr.chorusInputGain = 0.5f;
        tr.chorusPhaseOffset = 1.5f + 0.01f * t;
        tr.chorusRate = 0.0002f + 0.00001f * t;
        tr.chorusDepth = 0.004f + 0.0001f * t;
        tr.chorusFeedback = 0.3f;
        tr.chorusDelay = 600 + 10 * t;
        d.tracks.push_back(tr);
    }
    InstrumentDesc tables;
    tables.kind = 1;
    tables.patch = heavyPatch(WaveSaw, WaveSine);
    InstrumentDesc sampled;
    sampled.kind = 0;
    sampled.sampleFormat = 3;
    sampled.zones[0] = loopedStereoZone();
    // The first wave is `WaveSample`, so this patch instrument carries a zone as well, unlike
    // `tables`.
    InstrumentDesc patchOnZone;
    patchOnZone.kind = 1;
    patchOnZone.patch = heavyPatch(WaveSample, WaveSaw);
    patchOnZone.sampleFormat = 3;
    patchOnZone.zones[0] = loopedStereoZone();
    d.instruments = {tables, sampled, patchOnZone};
    for (int p = 0; p < 2; ++p) {
        PatternDesc pat;
        pat.rows = 64;
        // All 1024 cells start empty; notes are then written only at rows 0 and 32, so they are
        // held for the rows between.
        pat.cells.assign(64 * 16, emptyCell());
        for (int t = 0; t < 16; ++t) {
            for (int row : {0, 32}) {
                // Cells are stored row by row, 16 tracks to a row.
                auto& cell = pat.cells[row * 16 + t];
                for (int c = 0; c < 16; ++c) {
                    // Notes stay within 36 to 83. Steps of 3 over 16 columns never repeat modulo
                    // 48, so a track's voices all get different notes. For c = 15, t = 15, p = 1
                    // and row 32 the sum is 45 + 75 + 7 + 4 = 131, which leaves 35 and gives note
                    // 71.
                    cell[2 * c] = static_cast<uint8_t>(36 + (3 * c + 5 * t + 7 * p + row / 8) % 48);
                    // Instruments rotate by track: six tracks use `tables`, five `sampled` and
                    // five `patchOnZone`.
                    cell[2 * c + 1] = static_cast<uint8_t>(t % 3);
                }
            }
        }
        d.patterns.push_back(pat);
        std::array<uint8_t, 16> enabled{};
        enabled.fill(1);
        d.playMatrix.push_back(enabled);
    }
    d.reverbEnabled = 1;
    d.reverbSize = 40;
    d.reverbDiffusion = 0.6f;
    d.reverbDamping = 0.4f;
    for (int i = 0; i < 10; ++i) {
        d.reverbTapDelay.push_back(1500 + 211 * i);
        d.reverbTapGain.push_back(0.09f);
    }
    d.delayLengthLeft = 15834;
    d.delayLengthRight = 11025;
    d.delayFeedbackLeft = 0.4f;
    d.delayFeedbackRight = 0.3f;
    d.masterVolume = 0.05f;
    return writeImage(d);
}

// A file that cannot be opened yields an empty vector and no error here; `started` turns that into
// a skipped benchmark.
std::vector<uint8_t> embeddedImage() {
    std::ifstream in(std::string(QOLV_BINARY_DIR) + "/data/song.qolv", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t songFrames(const Engine& e) { return passFrames(e); }

// Returns null after marking the benchmark as skipped, so every caller must test the result before
// using it.
std::unique_ptr<Engine> started(benchmark::State& state, const std::vector<uint8_t>& image) {
    std::unique_ptr<Engine> e = makeEngine();
    OfflineFeed feed;
    prepareOffline(*e, feed, 20);
    std::string reason;
    // The empty test comes first, so the loader is never called without data, and the message
    // below can tell the two failures apart.
    if (image.empty() || loadAndStart(*e, feed, image.data(), image.size(), &reason) != 1) {
        state.SkipWithError(image.empty() ? "no song image" : reason.c_str());
        return nullptr;
    }
    return e;
}

// How a benchmark renders: the per-frame baseline kept in mix_baseline.cpp, or the engine's
// blocks with the tracks on `threads` threads (0: all cores).
struct Renderer {
    bool baseline = false;
    int threads = 1;
};
constexpr Renderer Baseline{true, 1};
constexpr Renderer OneThread{false, 1};
constexpr Renderer AllCores{false, 0};

// The engine must already hold its song, because the all-cores case reads the track count from it.
// The baseline gets one thread whatever `threads` says. The caller must keep the handle for as
// long as it renders.
TrackPoolHandle poolFor(Renderer r, Engine& e) {
    return attachTrackPool(e, r.baseline ? 1 : (r.threads == 0 ? defaultRenderThreads(e.song.settings.trackCount) : r.threads));
}

void renderWith(Renderer r, Engine& e, int64_t frames) { renderFramesWith(r.baseline, e, frames); }

// One whole pass through the song per iteration, from the start.
void wholeSong(benchmark::State& state, const std::vector<uint8_t>& image, Renderer r) {
    int64_t frames = 0;
    int threads = 1;
    for (auto _ : state) {
        // Loading and starting the pool are kept out of the timing, as is the teardown further
        // down.
        state.PauseTiming();
        std::unique_ptr<Engine> e = started(state, image);
        if (!e) return;
        TrackPoolHandle pool = poolFor(r, *e);
        threads = trackPoolThreads(*pool);
        // The length comes from the loaded song, so it is read before the clock restarts.
        const int64_t n = songFrames(*e);
        state.ResumeTiming();
        renderWith(r, *e, n);
        benchmark::DoNotOptimize(e->frame.outLeft);
        frames += n;
        state.PauseTiming();
        // The pool is attached to the engine, so it goes first.
        pool.reset();
        e.reset();
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / SampleRate, benchmark::Counter::kIsRate);
    // The voice dispatch level the engine ran at (QOLV_VOICE_DISPATCH chooses it).
    if (!r.baseline) state.SetLabel(voiceDispatchName(voiceDispatchBest()));
}

void BM_StressSongBaseline(benchmark::State& state) { wholeSong(state, stressImage(), Baseline); }
BENCHMARK(BM_StressSongBaseline)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_StressSong(benchmark::State& state) { wholeSong(state, stressImage(), OneThread); }
BENCHMARK(BM_StressSong)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_StressSongAllCores(benchmark::State& state) { wholeSong(state, stressImage(), AllCores); }
// Rates use wall time here. By default the library goes by the main thread's CPU time, which would
// leave out the work of the pool's threads and make the result look too fast.
BENCHMARK(BM_StressSongAllCores)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_EmbeddedSongBaseline(benchmark::State& state) { wholeSong(state, embeddedImage(), Baseline); }
BENCHMARK(BM_EmbeddedSongBaseline)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_EmbeddedSong(benchmark::State& state) { wholeSong(state, embeddedImage(), OneThread); }
BENCHMARK(BM_EmbeddedSong)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_EmbeddedSongAllCores(benchmark::State& state) { wholeSong(state, embeddedImage(), AllCores); }
BENCHMARK(BM_EmbeddedSongAllCores)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The stress song's first second, rendered again and again from a steady state (all voices on).
void stressSecond(benchmark::State& state, Renderer r) {
    std::unique_ptr<Engine> e = started(state, stressImage());
    if (!e) return;
    // Declared after the engine, so it is destroyed before it on return.
    TrackPoolHandle pool = poolFor(r, *e);
    renderWith(r, *e, 44100);  // past the attacks and the fade-in
    constexpr int Frames = 4410;
    for (auto _ : state) {
        // The engine is not rewound: each iteration renders the next 4410 frames after the
        // warm-up, so a long run moves on through the song.
        renderWith(r, *e, Frames);
        benchmark::DoNotOptimize(e->frame.outLeft);
    }
    reportFrames(state, Frames);
}

void BM_StressSecondBaseline(benchmark::State& state) { stressSecond(state, Baseline); }
BENCHMARK(BM_StressSecondBaseline)->Unit(benchmark::kMillisecond);
void BM_StressSecond(benchmark::State& state) { stressSecond(state, OneThread); }
BENCHMARK(BM_StressSecond)->Unit(benchmark::kMillisecond);
void BM_StressSecondThreads(benchmark::State& state) { stressSecond(state, Renderer{false, static_cast<int>(state.range(0))}); }
// The argument is the thread count; 0 lets `poolFor` choose the default for the song's tracks.
BENCHMARK(BM_StressSecondThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(2)->Arg(4)->Arg(8)->Arg(0);

}  // namespace

namespace {

// The chorus read-head speed: libm's sin and pow, against the polynomial path with its check.
void chorusSpeeds(benchmark::State& state, bool fast) {
    const float depth = 0.003f;
    // Kept across iterations, so the calls sweep the whole cycle: at 0.00007 a step, one turn
    // takes about 89760 calls, or some 90 iterations.
    double phase = 0.1;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int k = 0; k < 1000; ++k) {
            phase += 0.00007;
            // One subtraction is enough, since a step is far smaller than a turn.
            if (phase >= 6.283185) phase -= 6.283185;
            sum += fast ? chorusspeed::speed(phase, depth) : chorusspeed::exact(phase, depth);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Rate and invert together give seconds per call, printed with an SI prefix: 5 ns appears as
    // 5n.
    state.counters["ns/speed"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_ChorusSpeedLibm(benchmark::State& state) { chorusSpeeds(state, false); }
BENCHMARK(BM_ChorusSpeedLibm);
void BM_ChorusSpeedFast(benchmark::State& state) { chorusSpeeds(state, true); }
BENCHMARK(BM_ChorusSpeedFast);

}  // namespace

namespace {

// The process clock adds up the CPU time of all threads, so it can advance faster than wall time.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The built-in song as the player's feeder renders it: a visit of 441 frames every 10 ms, for
// two seconds, the tracks on `threads` threads whose workers rest between visits (1) or spin
// on (0). Reports the process's CPU time (every thread) as a share of one core.
void BM_PlayerVisits(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool rest = state.range(1) != 0;
    std::unique_ptr<Engine> e = started(state, embeddedImage());
    if (!e) return;
    TrackPoolHandle pool = attachTrackPool(*e, threads, rest);
    int16_t out[2 * 441];
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        const double c0 = processSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        for (int visit = 0; visit < 200; ++visit) {
            renderFrames(*e, out, 441);
            // Deadlines count from the start and not from the last wake-up, so late wake-ups do
            // not add up: visit 0 ends at 10 ms and visit 199 at 2000 ms. If a render overruns its
            // deadline, the call returns at once and the next visit follows directly.
            std::this_thread::sleep_until(w0 + std::chrono::milliseconds(10 * (visit + 1)));
        }
        // The span includes the sleeps, so workers that spin between visits show up in the CPU
        // time.
        cpu += processSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    // For example, 0.5 s of CPU over 2 s gives 25. Several busy threads can take it above 100.
    state.counters["core_share_%"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_PlayerVisits)
    ->ArgNames({"threads", "rest"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
