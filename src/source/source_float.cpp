/*
 * Converts 32-bit floats to source text and back so that the bits survive the trip, including
 * signed zero, infinities and NaN payloads. Both directions handle the special spellings first and
 * leave ordinary decimals to the standard to_chars and from_chars.
 */
#include "source/source_float.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace qolv {

std::string formatSourceFloat(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    if (std::isnan(value)) {
        // Only this one pattern may be called "nan"; any other sign or payload is written as hex
        // bits, or it would be lost on reading.
        if (bits == 0x7FC00000u) return "nan";
        char buf[32];
        std::snprintf(buf, sizeof buf, "bits:0x%08X", bits);
        return buf;
    }
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument to_chars picks the shortest digits that read back to the same
    // float. It writes no terminator, so the string ends at r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Digits may stand on either side of the point, so ".5" and "5." pass, while ".", "1e" and "+1"
// fail.
bool isDecimalNumber(const std::string& s) {
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') ++i;
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == n;
}

namespace {

// The whole rest of the string must be hex digits; an empty rest or a value over 64 bits fails.
bool parseHexU64(const std::string& s, size_t from, uint64_t& out) {
    if (from >= s.size()) return false;
    auto r = std::from_chars(s.data() + from, s.data() + s.size(), out, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool parseSourceFloat(const std::string& text, float& value) {
    if (text == "nan") {
        value = std::bit_cast<float>(0x7FC00000u);
        return true;
    }
    if (text == "inf" || text == "-inf") {
        value = text[0] == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        return true;
    }
    if (text.rfind("bits:0x", 0) == 0 || text.rfind("bits:0X", 0) == 0) {
        uint64_t bits = 0;
        // Fifteen characters are the 7 of the prefix plus 8 hex digits. Fewer digits are accepted
        // and read as the low bits.
        if (text.size() > 15 || !parseHexU64(text, 7, bits) || bits > 0xFFFFFFFFu) return false;
        value = std::bit_cast<float>(static_cast<uint32_t>(bits));
        return true;
    }
    // Needed before from_chars, which would also accept words such as "infinity".
    if (!isDecimalNumber(text)) return false;
    float v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        // Out of range: a decimal too small for any subnormal still rounds to (signed) zero;
        // one beyond the largest float is refused.
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars reports too large and too small alike and leaves v untouched, so a double
            // tells them apart: 1e-60 becomes 0, -1e-60 becomes -0, and 1e60 is refused, as is
            // 1e400, which is infinite even as a double.
            double d = std::strtod(text.c_str(), nullptr);
            if (std::isfinite(d) && std::fabs(d) < 1.0) {
                value = std::signbit(d) ? -0.0f : 0.0f;
                return true;
            }
        }
        return false;
    }
    value = v;
    return true;
}

}  // namespace qolv
