/*
 * Makes text fit for display by walking it one UTF-8 sequence at a time. utf8Length sets the
 * length of each step, and its 0 for a bad byte makes printable escape that one byte and move on,
 * so the walk always advances. shortened takes the same steps over the raw text to find its cut,
 * then passes the part before it through printable.
 */
#include "source/printable.h"

#include <cstdint>
#include <cstdio>

namespace qolv {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when none begins there.
size_t utf8Length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 could begin only overlong two-byte forms, so excluding them here spares n == 2 an
    // overlong test below.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        const size_t n = utf8Length(text, i);
        if (n == 0) {
            escape(out, "\\x%02X", c);
            i += 1;
        } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else escape(out, "\\x%02X", c);
            i += 1;
        } else if (n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            escape(out, "\\u%04X", static_cast<uint8_t>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string shortened(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return printable(text);
    size_t cut = 0;
    while (cut < text.size()) {
        const size_t n = utf8Length(text, cut);
        const size_t step = n == 0 ? 1 : n;
        // A sequence that would cross maxBytes is left out whole, so the cut may fall up to three
        // bytes short.
        if (cut + step > maxBytes) break;
        cut += step;
    }
    return printable(text.substr(0, cut)) + "…";
}

}  // namespace qolv
