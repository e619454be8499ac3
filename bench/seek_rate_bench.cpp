// The library's seek and output rate, through its C interface: a seek over 60 seconds of the
// built-in song (the render-and-discard it does), against a plain render of the same frames,
// and the cost of a 48000 Hz output against the engine's own 44100.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qolv/qolv.h"

namespace {

std::vector<uint8_t> builtInImage() {
    std::ifstream in(std::string(QOLV_BINARY_DIR) + "/data/song.qolv", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr uint64_t SixtySeconds = 60ull * QOLV_SAMPLE_RATE;

// One iteration: a fresh song seeks to 60 s (the open is outside the timing).
void BM_SeekSixtySeconds(benchmark::State& state) {
    const std::vector<uint8_t> image = builtInImage();
    for (auto _ : state) {
        state.PauseTiming();
        qolv_song* song = qolv_open_memory(image.data(), image.size(), nullptr);
        qolv_set_threads(song, static_cast<int>(state.range(0)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(qolv_seek(song, SixtySeconds));
        state.PauseTiming();
        qolv_close(song);
        state.ResumeTiming();
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SeekSixtySeconds)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 60 s rendered to 16-bit frames in calls of 4096, as a player would.
void BM_RenderSixtySeconds(benchmark::State& state) {
    const std::vector<uint8_t> image = builtInImage();
    std::vector<int16_t> buffer(2 * 4096);
    const int rate = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        qolv_song* song = qolv_open_memory(image.data(), image.size(), nullptr);
        qolv_set_sample_rate(song, rate);
        const uint64_t frames = SixtySeconds * static_cast<uint64_t>(rate) / QOLV_SAMPLE_RATE;
        state.ResumeTiming();
        for (uint64_t done = 0; done < frames;)
            done += qolv_render_s16(song, buffer.data(), static_cast<size_t>(std::min<uint64_t>(4096, frames - done)));
        state.PauseTiming();
        qolv_close(song);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RenderSixtySeconds)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What qolv_probe costs beside an open of the same image.
void BM_Probe(benchmark::State& state) {
    const std::vector<uint8_t> image = builtInImage();
    for (auto _ : state) benchmark::DoNotOptimize(qolv_probe(image.data(), image.size(), nullptr));
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
    const std::vector<uint8_t> image = builtInImage();
    for (auto _ : state) qolv_close(qolv_open_memory(image.data(), image.size(), nullptr));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMicrosecond);

}  // namespace
