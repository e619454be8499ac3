// Clearing the effect lines without writing the pages that are already zero.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mix/mix.h"

namespace qolv {

namespace {

constexpr uintptr_t PageBytes = 4096;

// A page of +0 to compare with (memcmp runs wide where a loop here would not).
constexpr size_t PageFloats = PageBytes / sizeof(float);
const float ZeroPage[PageFloats] = {};

// Whether every float of the stretch (at most a page) is +0: all bits clear; -0 is not.
bool allZeroBits(const float* p, size_t count) { return std::memcmp(p, ZeroPage, count * sizeof(float)) == 0; }

}  // namespace

// Page by page (by address): reading a page that was never written maps no memory, writing
// it would. The result is the same as filling the line with +0.
void clearUnlessZero(float* line, size_t count) {
    size_t i = 0;
    while (i < count) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(line + i);
        const size_t toPageEnd = (PageBytes - at % PageBytes) / sizeof(float);
        const size_t n = std::min(count - i, toPageEnd > 0 ? toPageEnd : size_t{1});
        if (!allZeroBits(line + i, n)) std::fill(line + i, line + i + n, 0.0f);
        i += n;
    }
}

}  // namespace qolv
