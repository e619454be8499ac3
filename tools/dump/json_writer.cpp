/*
 * Appends JSON text to a string the caller owns, laying it out as the calls come in. An opening
 * bracket pushes a Level and its closing one pops it; beforeValue reads the top Level to choose
 * the separator, line break and indentation. Opens and closes must pair up, because close reads
 * the top Level without checking that there is one.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdlib>

std::string shortestFloat(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[40];
    // Stops at the first precision whose text reads back equal, so 0.1f ends at 6 digits as "0.1".
    // Nine significant digits are enough to tell any two floats apart.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    if (v == 0.0f && std::signbit(v)) return "-0";
    return buf;
}

void JsonWriter::newline() {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.first) out_ += level.inlineLayout ? ", " : ",";
    if (!level.inlineLayout) newline();
    level.first = false;
}

void JsonWriter::open(char bracket, bool inlineLayout) {
    beforeValue();
    out_ += bracket;
    // A container inside an inline one is inline too, whatever the caller asked for.
    bool parentInline = !levels_.empty() && levels_.back().inlineLayout;
    levels_.push_back({true, inlineLayout || parentInline});
}

void JsonWriter::close(char bracket) {
    Level level = levels_.back();
    // Popping first makes newline indent for the parent, which lines the bracket up with it. An
    // empty container skips the break and prints as "[]".
    levels_.pop_back();
    if (!level.inlineLayout && !level.first) newline();
    out_ += bracket;
    if (levels_.empty()) out_ += '\n';
}

void JsonWriter::key(const std::string& name) {
    beforeValue();
    value(name);
    out_ += ": ";
    afterKey_ = true;
}

void JsonWriter::value(const std::string& text) {
    beforeValue();
    out_ += '"';
    // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; they are copied through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\t': out_ += "\\t"; break;
        case '\r': out_ += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out_ += buf;
            } else {
                out_ += static_cast<char>(c);
            }
        }
    }
    out_ += '"';
}

void JsonWriter::value(int64_t number) {
    beforeValue();
    out_ += std::to_string(number);
}

void JsonWriter::value(uint64_t number) {
    beforeValue();
    out_ += std::to_string(number);
}

void JsonWriter::value(bool flag) {
    beforeValue();
    out_ += flag ? "true" : "false";
}

void JsonWriter::valueNull() {
    beforeValue();
    out_ += "null";
}

void JsonWriter::value(float number) {
    if (std::isnan(number)) return value("NaN");
    if (std::isinf(number)) return value(number > 0 ? "Infinity" : "-Infinity");
    beforeValue();
    std::string text = shortestFloat(number);
    out_ += text == "-0" ? "-0.0" : text;
}

void JsonWriter::value(double number) {
    if (!std::isfinite(number)) return value(static_cast<float>(number));
    beforeValue();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", number);
    out_ += buf;
}
