// The mixer's loops in 256-bit lanes where the processor has AVX2: four doubles or eight floats
// per operation, each lane the scalar formula's operations on its frame. Whether they run is
// decided once (wideLanes); the SSE2 loops beside them give the same bits.
#pragma once

#include "voice/voice_block.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QOLV_MIX_WIDE 1
#include <immintrin.h>
#define QOLV_WIDE __attribute__((target("avx2")))
#define QOLV_WIDE_INLINE __attribute__((target("avx2"), always_inline)) inline
#endif

namespace qolv::widelanes {

// Whether the wide loops run: where the voices render at the AVX2 level or above (so that
// QOLV_VOICE_DISPATCH=sse2 or scalar measures and checks the narrow loops too).
inline bool wideLanes() {
    static const bool wide = voiceDispatchBest() >= VoiceDispatchAvx2;
    return wide;
}

// Whether the 512-bit loops run: where the voices render at the AVX-512 level.
inline bool widestLanes() {
    static const bool widest = voiceDispatchBest() >= VoiceDispatchAvx512;
    return widest;
}

#if defined(QOLV_MIX_WIDE)
// Four floats widened to doubles, and four doubles rounded to floats.
QOLV_WIDE_INLINE __m256d loadFourWide(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
QOLV_WIDE_INLINE void storeFourNarrow(float* p, __m256d v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
#endif

}  // namespace qolv::widelanes
