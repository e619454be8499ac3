// C++20 library pieces that emscripten's libc++ of this release lacks and the song compiler
// uses: std::bit_cast, and to_chars/from_chars for float. Included ahead of the compiler's
// sources in the browser build only; where the library has them, nothing is declared.
#pragma once

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif

#if !defined(__cpp_lib_to_chars)
namespace std {

// The shortest decimal that reads back to the same float, in fixed or scientific notation,
// whichever is shorter (fixed on a tie), as the standard's plain to_chars for floats writes it.
inline to_chars_result to_chars(char* first, char* last, float value) {
    char sci[48];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(sci, sizeof sci, "%.*e", digits - 1, static_cast<double>(value));
        if (std::strtof(sci, nullptr) == value) break;
    }
    // sci is [-]d[.ddd]e±XX: take the digits and the exponent apart to build the fixed form.
    std::string s(sci);
    const size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    const int exponent = std::atoi(s.c_str() + e + 1);
    const bool negative = mantissa[0] == '-';
    std::string digits;
    for (char c : mantissa)
        if (c >= '0' && c <= '9') digits += c;
    std::string fixed = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    if (exponent >= n - 1) {
        fixed += digits + std::string(static_cast<size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
        fixed += digits.substr(0, static_cast<size_t>(exponent + 1)) + "." + digits.substr(static_cast<size_t>(exponent + 1));
    } else {
        fixed += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    const std::string& out = fixed.size() <= s.size() ? fixed : s;
    if (static_cast<size_t>(last - first) < out.size()) return {last, errc::value_too_large};
    std::memcpy(first, out.data(), out.size());
    return {first + out.size(), errc()};
}

// A decimal rounded to the nearest float. A result beyond the float range, or a non-zero
// decimal that rounds to zero, is out of range; subnormal results are values.
inline from_chars_result from_chars(const char* first, const char* last, float& value,
                                    chars_format = chars_format::general) {
    std::string text(first, last);
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text.c_str(), &end);
    if (end == text.c_str()) return {first, errc::invalid_argument};
    const char* stop = first + (end - text.c_str());
    if (std::isinf(v) || (errno == ERANGE && v == 0.0f)) return {stop, errc::result_out_of_range};
    value = v;
    return {stop, errc()};
}

}  // namespace std
#endif
