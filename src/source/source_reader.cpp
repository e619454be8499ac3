/*
 * Hands out lexed lines through a one-line lookahead and turns single tokens into checked
 * integers, floats, flags, names and notes. atEnd fills the lookahead and next empties it, so
 * repeated calls of atEnd lex nothing more while a line is waiting. The flag, name and note
 * readers fetch their token with arg, try their own words first and then fall back on intValue,
 * which keeps number syntax and range messages the same for them. A rejected token throws a
 * SourceError through fail, so callers have no error result to test.
 */
#include "source/source_reader.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "source/source_float.h"

namespace qolv {

namespace {

std::string range(int64_t lo, int64_t hi) { return "(" + std::to_string(lo) + ".." + std::to_string(hi) + ")"; }

}  // namespace

bool SourceReader::atEnd() {
    if (!haveAhead_) haveAhead_ = lexer_.next(ahead_);
    return !haveAhead_;
}

SourceLine SourceReader::next() {
    // Called for its effect: it lexes a line when the caller has not asked for one yet.
    atEnd();
    haveAhead_ = false;
    return std::move(ahead_);
}

SourceLine SourceReader::nextLine(const std::string& what, const SourceLine& opener) {
    if (atEnd())
        fail(afterEnd(), "expected 'end' to close the " + what + " opened on line " + std::to_string(opener.number));
    return next();
}

// The token before i must exist, since the message quotes it. The reference returned points into l
// and lives no longer than that line.
const SourceToken& SourceReader::arg(const SourceLine& l, size_t i, const std::string& what) const {
    if (i >= l.toks.size()) fail(l, i, "expected " + what + " after '" + shortened(l.toks[i - 1].text) + "'");
    return l.toks[i];
}

void SourceReader::noMore(const SourceLine& l, size_t n) const {
    if (l.toks.size() > n) fail(l, n, "expected end of line, found " + shown(l.toks[n]));
}

void SourceReader::once(Seen& seen, const SourceLine& l) const {
    const std::string& name = l.toks[0].text;
    auto it = seen.find(name);
    if (it != seen.end()) fail(l, 0, "'" + name + "' is given twice (first on line " + std::to_string(it->second) + ")");
    seen[name] = l.number;
}

// Reads the sign, an optional 0x and the digits into an unsigned magnitude, and applies the sign
// last: -0x10 gives base 16, magnitude 16 and the result -16.
int64_t SourceReader::intValue(const SourceToken& t, int64_t lo, int64_t hi, const std::string& what,
                               SourceLoc loc) const {
    const std::string& s = t.text;
    bool ok = !t.quoted && !s.empty();
    bool negative = false;
    uint64_t mag = 0;
    if (ok) {
        size_t i = 0;
        if (s[0] == '-') negative = true, i = 1;
        int base = 10;
        if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
        // A lone '-' or a bare '0x' has no digits left at this point.
        if (i >= s.size() || s[i] == '+' || s[i] == '-') {
            ok = false;
        } else {
            auto r = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
            // from_chars stops at the first character that is no digit of the base, so '12ab'
            // parses as 12 and is rejected because the end was not reached.
            ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
            if (r.ec == std::errc::result_out_of_range) fail(loc, what + " out of range " + range(lo, hi) + ": " + shortened(s));
        }
    }
    if (!ok) fail(loc, "expected " + what + " (an integer), found " + shown(t));
    bool inRange;
    int64_t v = 0;
    if (negative) {
        // 2^63 fits only with a minus sign, and its positive form is no int64_t, so the lowest
        // value is named directly instead of negated.
        inRange = mag <= uint64_t(1) << 63;
        if (inRange) v = mag == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
    } else {
        inRange = mag <= uint64_t(std::numeric_limits<int64_t>::max());
        if (inRange) v = int64_t(mag);
    }
    if (!inRange || v < lo || v > hi) fail(loc, what + " out of range " + range(lo, hi) + ": " + shortened(s));
    return v;
}

float SourceReader::floatValue(const SourceToken& t, const std::string& what, SourceLoc loc) const {
    float v = 0;
    if (t.quoted || !parseSourceFloat(t.text, v)) {
        if (!t.quoted && isDecimalNumber(t.text)) fail(loc, what + " is beyond the float range: " + shortened(t.text));
        fail(loc, "expected " + what + " (a float), found " + shown(t));
    }
    return v;
}

// Looks at the first character only, to choose the message: '12x' passes here and is then refused
// by intValue.
bool SourceReader::looksNumeric(const SourceToken& t) {
    return !t.quoted && (std::isdigit(static_cast<unsigned char>(t.text[0])) || t.text[0] == '-');
}

uint8_t SourceReader::flagArg(const SourceLine& l, size_t i, const std::string& what) const {
    const SourceToken& t = arg(l, i, what);
    if (!t.quoted && t.text == "on") return 1;
    if (!t.quoted && t.text == "off") return 0;
    if (!looksNumeric(t)) fail(l, i, "expected " + what + " (on, off or a byte), found " + shown(t));
    return uint8_t(intValue(t, 0, 255, what, at(l, i)));
}

// A name's value is returned without the lo..hi check, which covers numbers only; fieldLine bounds
// both afterwards.
int64_t SourceReader::namedArg(const SourceLine& l, size_t i, const NameTable& table, int64_t lo, int64_t hi,
                               const std::string& what) const {
    const SourceToken& t = arg(l, i, what);
    if (!t.quoted)
        if (auto v = table.valueOf(t.text)) return *v;
    if (!looksNumeric(t)) fail(l, i, "expected " + what + " (" + table.list() + " or a number), found " + shown(t));
    return intValue(t, lo, hi, what, at(l, i));
}

int64_t SourceReader::noteArg(const SourceLine& l, size_t i, int64_t lo, int64_t hi, const std::string& what) const {
    const SourceToken& t = arg(l, i, what);
    if (!t.quoted)
        if (auto note = parseSourceNoteName(t.text)) return *note;
    if (!looksNumeric(t)) fail(l, i, "expected " + what + " (a note such as C-4, or a number), found " + shown(t));
    return intValue(t, lo, hi, what, at(l, i));
}

std::string SourceReader::stringArg(const SourceLine& l, size_t i, const std::string& what) const {
    const SourceToken& t = arg(l, i, what);
    if (!t.quoted) fail(l, i, "expected " + what + " in double quotes, found " + shown(t));
    return t.text;
}

}  // namespace qolv
