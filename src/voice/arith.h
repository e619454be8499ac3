// Conversions of the engine's arithmetic that C++ leaves undefined for some inputs.
// Out-of-range values and NaN give what x86's truncating conversion gives (the "integer
// indefinite" value INT_MIN / INT64_MIN); in range, they truncate toward zero.
#pragma once

#include <cstdint>
#include <limits>

namespace qolv {

inline int64_t trunc64(double v) {
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
    return std::numeric_limits<int64_t>::min();
}

inline int32_t trunc32(double v) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return std::numeric_limits<int32_t>::min();
}

}  // namespace qolv
