// The engine compiled to WebAssembly, measured under node: ns per voice-sample of the voice
// benchmarks' voices (the same set-ups as qolv_bench's BM_Tracks* and BM_StressImageVoices, at the
// scalar level, the one this build has) and a whole pass of the stress image and of the built-in
// song on one thread. Prints one JSON object; bench/levels runs it and sets the figures beside the
// native ones.
//
//     node qolv-wasm-bench.js STRESS_IMAGE SONG_IMAGE [REPETITIONS]
//
// Each figure is the median of REPETITIONS runs (default 3); a voice run renders blocks for at
// least half a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/control.h"
#include "engine/engine.h"
#include "engine/feed.h"
#include "engine/frame_loop.h"
#include "voice_sets.h"

using namespace qolv;
using namespace qolv::benchvoices;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::vector<uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<Engine> started(const std::vector<uint8_t>& image) {
    std::unique_ptr<Engine> e = makeEngine();
    OfflineFeed feed;
    prepareOffline(*e, feed, 20);
    std::string reason;
    if (image.empty() || loadAndStart(*e, feed, image.data(), image.size(), &reason) != 1) return nullptr;
    return e;
}

// Renders blocks with `block` (which returns the voice-samples it rendered) for at least half a
// second; ns per voice-sample. The figures below are -1 where a run could not be made (an image
// that does not load, voices that stopped sounding).
template <typename Block>
double nsPerVoiceSample(Block block) {
    block();  // warm
    int64_t samples = 0;
    const Clock::time_point t = Clock::now();
    double elapsed = 0.0;
    do {
        for (int k = 0; k < 8; ++k) samples += block();
        elapsed = secondsSince(t);
    } while (elapsed < 0.5);
    return samples == 0 ? 0.0 : elapsed * 1e9 / static_cast<double>(samples);
}

double tracks(const BenchPatch& p, uint8_t channels) {
    TrackVoices set(p, channels);
    const double ns = nsPerVoiceSample([&] {
        set.render(VoiceDispatchScalar);
        return static_cast<int64_t>(TrackVoices::Voices) * BenchBlockFrames;
    });
    return set.sounding() ? ns : -1.0;
}

double stressVoices(const std::vector<uint8_t>& image) {
    std::unique_ptr<Engine> e = started(image);
    if (!e) return -1.0;
    int16_t out[2 * 441];
    for (int n = 0; n < 2 * 44100; n += 441) renderFrames(*e, out, 441);
    EngineVoices set(*e);
    return nsPerVoiceSample([&] { return set.render(VoiceDispatchScalar, e->waves); });
}

// One whole pass on one thread, in visits of 441 frames as qolv-render renders; milliseconds.
double wholeSong(const std::vector<uint8_t>& image, int64_t& frames) {
    std::unique_ptr<Engine> e = started(image);
    if (!e) return -1.0;
    frames = passFrames(*e);
    int16_t out[2 * 441];
    const Clock::time_point t = Clock::now();
    for (int64_t k = 0; k < frames; k += 441) renderFrames(*e, out, static_cast<int>(std::min<int64_t>(441, frames - k)));
    return secondsSince(t) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qolv-wasm-bench STRESS_IMAGE SONG_IMAGE [REPETITIONS]\n");
        return 2;
    }
    const std::vector<uint8_t> stress = readFile(argv[1]);
    const std::vector<uint8_t> song = readFile(argv[2]);
    const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (stress.empty() || song.empty()) {
        std::fprintf(stderr, "qolv-wasm-bench: cannot read %s\n", stress.empty() ? argv[1] : argv[2]);
        return 2;
    }
    std::vector<double> typical, busy, stereo, stressV, stressMs, songMs;
    int64_t stressFrames = 0, songFrames = 0;
    for (int r = 0; r < repetitions; ++r) {
        typical.push_back(tracks(typicalPatch(), 1));
        busy.push_back(tracks(busyPatch(WaveSaw, WaveSine), 1));
        stereo.push_back(tracks(busyPatch(WaveSample, WaveOff), 2));
        stressV.push_back(stressVoices(stress));
        stressMs.push_back(wholeSong(stress, stressFrames));
        songMs.push_back(wholeSong(song, songFrames));
    }
    for (const std::vector<double>* v : {&typical, &busy, &stereo, &stressV, &stressMs, &songMs}) {
        if (*std::min_element(v->begin(), v->end()) <= 0.0) {
            std::fprintf(stderr, "qolv-wasm-bench: a run failed (an image did not load or its voices stopped)\n");
            return 1;
        }
    }
    std::printf(
        "{\"typical\": %.2f, \"busy table\": %.2f, \"stereo sample\": %.2f, \"stress image\": %.2f, "
        "\"stress image ms\": %.1f, \"stress image frames\": %lld, \"built-in song ms\": %.1f, "
        "\"built-in song frames\": %lld}\n",
        median(typical), median(busy), median(stereo), median(stressV), median(stressMs),
        static_cast<long long>(stressFrames), median(songMs), static_cast<long long>(songFrames));
    return 0;
}
