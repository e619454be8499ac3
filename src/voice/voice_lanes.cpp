// Voices in vector lanes: the jobs of a call are packed into groups of W voices (8 for AVX-512,
// 4 for AVX2 and SSE2), grouped by what their plans use, and each group is rendered frame by
// frame with one voice per lane (voice_lanes_kernel.inc). A group runs until its shortest job
// is done or one of its voices falls silent; then the finished jobs leave it and waiting ones
// take their lanes. The few voices left at the end go to a narrower renderer (see drive). At
// the AVX2 level the voices that hold for the whole block go to the passes over frames
// (voice_frames.cpp) instead.
// The figures for this design, and what was tried and dropped (the hardware gather for the data
// reads, 8 lanes in pairs of AVX2 vectors), are in bench/README.md.
#include "voice/voice_lanes.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "voice/voice.h"
#include "voice/voice_detail.h"
#include "voice/voice_frames.h"
#include "voice/voice_scalar.h"

namespace qolv {

namespace {

struct LaneJob {
    VoiceBlockJob* job;
    int offset;  // frames of the job already rendered
};

}  // namespace

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QOLV_VOICE_LANES 1
// Vector arguments of the lane functions never cross a call boundary (the functions are
// inlined into their level's kernel); the ABI note about them does not apply. (It is given at
// the end of the file, so it stays off to the end.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lanes512 {
constexpr int W = 8;
#define LANE_W 8
#define LANE_ANY64(m) (_mm512_movepi64_mask((__m512i)(m)) != 0)
#define LANE_ANY32(m) (_mm256_movemask_ps((__m256)(m)) != 0)
#define LANE_ALL32(m) (_mm256_movemask_ps((__m256)(m)) == 0xFF)
#define LANE_ALL64(m) (_mm512_movepi64_mask((__m512i)(m)) == 0xFF)
// (The zero-masking forms with every lane selected: the plain forms start from an undefined
// vector, which this compiler's uninitialised-value warning trips over.)
#define LANE_WIDE(m) ((vq)_mm512_maskz_cvtepi32_epi64(0xFF, (__m256i)(m)))
#define LANE_NARROW(m) ((vi)_mm512_maskz_cvtepi64_epi32(0xFF, (__m512i)(m)))
#define LANE_TO_DOUBLE(x) ((vd)_mm512_maskz_cvtps_pd(0xFF, (__m256)(x)))
#define LANE_TO_FLOAT(x) ((vf)_mm512_maskz_cvtpd_ps(0xFF, (__m512d)(x)))
#define LANE_INT_TO_DOUBLE(x) ((vd)_mm512_maskz_cvtepi32_pd(0xFF, (__m256i)(x)))
// 512-bit operations wherever the vectors are 512 bits wide (GCC would otherwise split some
// conversions into 256-bit halves; clang names the same wish differently).
#if defined(__clang__)
#define LANE_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"), min_vector_width(512)))
#else
#define LANE_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")))
#endif
#include "voice/voice_lanes_kernel.inc"
#undef LANE_TARGET
#undef LANE_W
#undef LANE_ANY64
#undef LANE_ANY32
#undef LANE_ALL32
#undef LANE_ALL64
#undef LANE_WIDE
#undef LANE_NARROW
#undef LANE_TO_DOUBLE
#undef LANE_TO_FLOAT
#undef LANE_INT_TO_DOUBLE
#undef LANE_TRUNC32
}  // namespace lanes512

namespace lanes256 {
constexpr int W = 4;
#define LANE_W 4
#define LANE_ANY64(m) (_mm256_movemask_pd((__m256d)(m)) != 0)
#define LANE_ANY32(m) (_mm_movemask_ps((__m128)(m)) != 0)
#define LANE_ALL32(m) (_mm_movemask_ps((__m128)(m)) == 0xF)
#define LANE_ALL64(m) (_mm256_movemask_pd((__m256d)(m)) == 0xF)
#define LANE_WIDE(m) ((vq)_mm256_cvtepi32_epi64((__m128i)(m)))
#define LANE_NARROW(m) __builtin_convertvector(m, vi)
#define LANE_TO_DOUBLE(x) ((vd)_mm256_cvtps_pd((__m128)(x)))
#define LANE_TO_FLOAT(x) ((vf)_mm256_cvtpd_ps((__m256d)(x)))
#define LANE_INT_TO_DOUBLE(x) ((vd)_mm256_cvtepi32_pd((__m128i)(x)))
#define LANE_TRUNC32(x) ((vq)_mm256_cvtepi32_epi64(_mm256_cvttpd_epi32((__m256d)(x))))
#define LANE_TARGET __attribute__((target("avx2")))
#include "voice/voice_lanes_kernel.inc"
#undef LANE_TARGET
#undef LANE_W
#undef LANE_ANY64
#undef LANE_ANY32
#undef LANE_ALL32
#undef LANE_ALL64
#undef LANE_WIDE
#undef LANE_NARROW
#undef LANE_TO_DOUBLE
#undef LANE_TO_FLOAT
#undef LANE_INT_TO_DOUBLE
#undef LANE_TRUNC32
}  // namespace lanes256

namespace lanes128 {
constexpr int W = 4;
#define LANE_W 4
#define LANE_ANY64(m) (((m)[0] | (m)[1] | (m)[2] | (m)[3]) != 0)
#define LANE_ANY32(m) (_mm_movemask_ps((__m128)(m)) != 0)
#define LANE_ALL32(m) (_mm_movemask_ps((__m128)(m)) == 0xF)
#define LANE_ALL64(m) (((m)[0] & (m)[1] & (m)[2] & (m)[3]) == -1)
#define LANE_WIDE(m) __builtin_convertvector(m, vq)
#define LANE_NARROW(m) __builtin_convertvector(m, vi)
#define LANE_TO_DOUBLE(x) __builtin_convertvector(x, vd)
#define LANE_TO_FLOAT(x) __builtin_convertvector(x, vf)
#define LANE_INT_TO_DOUBLE(x) __builtin_convertvector(x, vd)
#define LANE_TARGET
#include "voice/voice_lanes_kernel.inc"
#undef LANE_TARGET
#undef LANE_W
#undef LANE_ANY64
#undef LANE_ANY32
#undef LANE_ALL32
#undef LANE_ALL64
#undef LANE_WIDE
#undef LANE_NARROW
#undef LANE_TO_DOUBLE
#undef LANE_TO_FLOAT
#undef LANE_INT_TO_DOUBLE
#undef LANE_TRUNC32
}  // namespace lanes128

#endif

namespace {

// Jobs with the same key use the same parts of the renderer, so a group of them skips the
// parts none of its lanes needs. (Unused where no lane level is built, as in WebAssembly.)
[[maybe_unused]] int planKey(const VoiceBlockJob& job) {
    const VoicePlan& p = job.voice->plan;
    auto kind = [](uint8_t wave) { return wave == WaveOff ? 0 : (wave == WaveSample ? 2 : 1); };
    return kind(p.wave1) | kind(p.wave2) << 2 | (p.sub ? 16 : 0) | (p.shaping ? 32 : 0) | (p.filtering ? 64 : 0) |
           (job.source.channels == 2 ? 128 : 0) | (p.shaping1 ? 256 : 0) | (p.shaping2 ? 512 : 0);
}

[[maybe_unused]] void renderScalarFrom(LaneJob& lane, const WaveTables& tables, int frames) {
    VoiceBlockJob part = *lane.job;
    part.gain += lane.offset;
    part.outLeft += lane.offset;
    part.outRight += lane.offset;
    renderVoiceBlockScalar(part, tables, frames - lane.offset);
    lane.job->osc = part.osc;
    lane.job->rendered = lane.offset + part.rendered;
}

constexpr int Chunk = 256;

using Kernel = int (*)(LaneJob*, int, int, const WaveTables&);
// The renderer of the voices that hold for the whole block (voiceHoldsBlock), or none.
using Held = void (*)(VoiceBlockJob* const*, int, const WaveTables&, int);
using Rest = void (*)(LaneJob*, int, const WaveTables&, int);

[[maybe_unused]] void restScalar(LaneJob* lanes, int real, const WaveTables& tables, int frames) {
    for (int l = 0; l < real; ++l) renderScalarFrom(lanes[l], tables, frames);
}

// Runs the lanes in groups of W: the waiting jobs fill the lanes the finished ones leave;
// when fewer than MinLanes remain with none waiting, they go to `rest`.
template <int W, int MinLanes, Kernel kernel, Rest rest>
void runGroups(LaneJob* lanes, int real, const int* pending, int waiting, VoiceBlockJob* jobs,
               const WaveTables& tables, int frames) {
    int next = 0;
    for (;;) {
        while (real < W && next < waiting) lanes[real++] = {&jobs[pending[next++]], 0};
        if (real == 0) return;
        if (real < MinLanes && next == waiting) {
            rest(lanes, real, tables, frames);
            return;
        }
        for (int l = real; l < W; ++l) lanes[l] = lanes[0];
        int run = frames;
        for (int l = 0; l < real; ++l)
            if (frames - lanes[l].offset < run) run = frames - lanes[l].offset;
        const int rendered = kernel(lanes, real, run, tables);
        int kept = 0;
        for (int l = 0; l < real; ++l) {
            LaneJob lane = lanes[l];
            lane.offset += rendered;
            const Voice& v = *lane.job->voice;
            if (lane.offset == frames || !voiceSounding(v)) {
                lane.job->rendered = lane.offset;
            } else {
                lanes[kept++] = lane;
            }
        }
        real = kept;
    }
}

// A group costs about the same per frame however many of its lanes are real, so the few voices
// left at the end go to a narrower renderer: an AVX-512 group with 3 or 4 voices costs more than
// an AVX2 group with the same voices, which beats the scalar renderer from 3 voices (figures in
// bench/README.md). The SSE2 level takes any count: it is there to be tested, and it is never
// chosen.
template <int W, int MinLanes, Kernel kernel, Rest rest, Held held>
void drive(VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    int pending[Chunk];
    int keys[Chunk];
    VoiceBlockJob* holding[Chunk];
    int waiting = 0, holdingCount = 0;
    for (int j = 0; j < count; ++j) {
        VoiceBlockJob& job = jobs[j];
        voicedetail::ensurePlan(*job.voice);
        job.rendered = 0;
        const Voice& v = *job.voice;
        if (frames <= 0 || !voiceSounding(v)) continue;
        if (held != nullptr && voiceHoldsBlock(v, tables)) {
            holding[holdingCount++] = &job;
            continue;
        }
        // Insertion by key, stable: voices of one plan sit side by side.
        const int key = planKey(job);
        int at = waiting++;
        while (at > 0 && keys[at - 1] > key) {
            pending[at] = pending[at - 1];
            keys[at] = keys[at - 1];
            --at;
        }
        pending[at] = j;
        keys[at] = key;
    }
    LaneJob lanes[W];
    runGroups<W, MinLanes, kernel, rest>(lanes, 0, pending, waiting, jobs, tables, frames);
    if (holdingCount > 0) held(holding, holdingCount, tables, frames);
}

template <int W, int MinLanes, Kernel kernel, Rest rest, Held held = nullptr>
void renderAll(VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    for (int first = 0; first < count; first += Chunk)
        drive<W, MinLanes, kernel, rest, held>(jobs + first, count - first < Chunk ? count - first : Chunk, tables,
                                               frames);
}

#if defined(QOLV_VOICE_LANES)
void heldAvx2(VoiceBlockJob* const* jobs, int count, const WaveTables& tables, int frames) {
    renderHeldVoices(jobs, count, tables, frames);
}

// The voices an AVX-512 group leaves over (at most 4) in one AVX2 group, or scalar below 3.
void restAvx2(LaneJob* lanes, int real, const WaveTables& tables, int frames) {
    LaneJob group[4];
    for (int l = 0; l < real; ++l) group[l] = lanes[l];
    runGroups<4, 3, lanes256::renderLanes, restScalar>(group, real, nullptr, 0, nullptr, tables, frames);
}
#endif

}  // namespace

bool voiceLanesAvailable(VoiceDispatch level) {
#if defined(QOLV_VOICE_LANES)
    switch (level) {
        case VoiceDispatchSse2:
            return true;
        case VoiceDispatchAvx2:
            return __builtin_cpu_supports("avx2");
        case VoiceDispatchAvx512:
            // (Its groups leave their last few voices to the AVX2 renderer.)
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl");
        default:
            return false;
    }
#else
    (void)level;
    return false;
#endif
}

void renderVoiceLanes(VoiceDispatch level, VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
#if defined(QOLV_VOICE_LANES)
    switch (level) {
        case VoiceDispatchAvx512:
            // (The held voices stay in the lanes here: with 8 voices a vector the lane kernel is
            // faster than the passes over frames, see bench/README.md.)
            renderAll<8, 5, lanes512::renderLanes, restAvx2>(jobs, count, tables, frames);
            return;
        case VoiceDispatchAvx2:
            renderAll<4, 3, lanes256::renderLanes, restScalar, heldAvx2>(jobs, count, tables, frames);
            return;
        case VoiceDispatchSse2:
            renderAll<4, 1, lanes128::renderLanes, restScalar>(jobs, count, tables, frames);
            return;
        default:
            break;
    }
#else
    (void)level;
#endif
    for (int j = 0; j < count; ++j) renderVoiceBlockScalar(jobs[j], tables, frames);
}

}  // namespace qolv
