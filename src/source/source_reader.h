// Reading the lines of a song source: the next line of a block, the typed value of a token, a
// field line through its table entry, and failures at the place of the token at fault.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source/source_fields.h"
#include "source/source_lexer.h"
#include "source/source_parser.h"
#include "source/printable.h"

namespace qolv {

// Lines are lexed as they are asked for: a line is held only while the caller holds it (a
// block's opening line while the block is read), and reading stops at the first error.
class SourceReader {
public:
    explicit SourceReader(std::string_view text) : text_(text), lexer_(text) {}

    // Lines ----------------------------------------------------------------------------------

    // No line is left (lexes the next one to know).
    bool atEnd();
    // The next top-level line; the caller checks atEnd first.
    SourceLine next();
    // The next line inside the block `what` that `opener` began; fails at the end of the text.
    SourceLine nextLine(const std::string& what, const SourceLine& opener);
    // Just after the last line: where something missing at the end is reported.
    SourceLoc afterEnd() const { return {lastLineNumber(text_) + 1, 1}; }

    static bool isEnd(const SourceLine& l) { return !l.toks[0].quoted && l.toks[0].text == "end"; }
    // The line's first token when it is a bare word, else "".
    static std::string keyword(const SourceLine& l) { return l.toks[0].quoted ? std::string() : l.toks[0].text; }
    static bool allDots(const std::string& s) { return !s.empty() && s.find_first_not_of('.') == std::string::npos; }
    // A token as a message quotes it: escaped, and cut when long.
    static std::string shown(const SourceToken& t) { return t.quoted ? "a string" : "'" + shortened(t.text) + "'"; }

    // Failures -------------------------------------------------------------------------------

    [[noreturn]] void fail(SourceLoc loc, const std::string& message) const { throw SourceError{loc, message}; }
    [[noreturn]] void fail(const SourceLine& l, size_t i, const std::string& message) const { fail(at(l, i), message); }
    // Token i of the line, or just after the line's end when it has fewer tokens.
    SourceLoc at(const SourceLine& l, size_t i) const {
        return i < l.toks.size() ? SourceLoc{l.number, l.toks[i].col} : SourceLoc{l.number, l.endCol};
    }
    // Token i, which must exist: else "expected WHAT after ...".
    const SourceToken& arg(const SourceLine& l, size_t i, const std::string& what) const;
    // The line has no tokens from n on.
    void noMore(const SourceLine& l, size_t n) const;
    // The line's keyword has not been seen in this block before (seen maps it to its line).
    using Seen = std::map<std::string, int>;
    void once(Seen& seen, const SourceLine& l) const;

    // Values ---------------------------------------------------------------------------------

    int64_t intValue(const SourceToken& t, int64_t lo, int64_t hi, const std::string& what, SourceLoc loc) const;
    int64_t intArg(const SourceLine& l, size_t i, int64_t lo, int64_t hi, const std::string& what) const {
        return intValue(arg(l, i, what), lo, hi, what, at(l, i));
    }
    float floatValue(const SourceToken& t, const std::string& what, SourceLoc loc) const;
    float floatArg(const SourceLine& l, size_t i, const std::string& what) const {
        return floatValue(arg(l, i, what), what, at(l, i));
    }
    uint8_t flagArg(const SourceLine& l, size_t i, const std::string& what) const;
    int64_t namedArg(const SourceLine& l, size_t i, const NameTable& table, int64_t lo, int64_t hi,
                     const std::string& what) const;
    int64_t noteArg(const SourceLine& l, size_t i, int64_t lo, int64_t hi, const std::string& what) const;
    std::string stringArg(const SourceLine& l, size_t i, const std::string& what) const;

    // Fields ---------------------------------------------------------------------------------

    // Reads a one-value field line by its table entry. False when the line is not a field of
    // the table or is a Special one, which the block reads itself.
    template <class R>
    bool fieldLine(const SourceLine& l, std::span<const Field<R>> table, R& record, Seen& seen, FieldLocs& locs) {
        const Field<R>* f = findField(table, keyword(l));
        if (!f || f->type == FieldType::Special) return false;
        constexpr int64_t Any = std::numeric_limits<int64_t>::min(), All = std::numeric_limits<int64_t>::max();
        switch (f->type) {
            case FieldType::Integer: setFieldInt(record, *f, bounded(l, *f, intArg(l, 1, Any, All, f->name))); break;
            case FieldType::Float: setFieldFloat(record, *f, floatArg(l, 1, f->name)); break;
            case FieldType::Flag: setFieldInt(record, *f, flagArg(l, 1, f->name)); break;
            case FieldType::Named:
                setFieldInt(record, *f, bounded(l, *f, namedArg(l, 1, *f->names, Any, All, f->name)));
                break;
            case FieldType::Note: setFieldInt(record, *f, bounded(l, *f, noteArg(l, 1, Any, All, f->name))); break;
            case FieldType::Special: break;
        }
        once(seen, l);
        noMore(l, 2);
        locs[f->name] = {at(l, 0), at(l, 1)};
        return true;
    }

    // Fails at the first line that gave a field whose gate is closed.
    template <class R>
    void requireGate(std::span<const Field<R>> table, const FieldLocs& locs, FieldGate gate) const {
        const char* first = nullptr;
        SourceLoc where;
        for (const auto& f : table) {
            if (f.gate != gate) continue;
            auto it = locs.find(f.name);
            if (it != locs.end() && (!first || it->second.name.line < where.line)) first = f.name, where = it->second.name;
        }
        if (first) fail(where, std::string(first) + " needs " + gateRequirement(gate));
    }

    // Field values outside their range, in the order read. Reading goes on after such a value
    // (it takes the nearest value in range), so that every one of them is reported at once.
    const std::vector<SourceError>& rangeErrors() const { return rangeErrors_; }

private:
    std::string_view text_;
    SourceLexer lexer_;
    SourceLine ahead_;  // the next line, when haveAhead_
    bool haveAhead_ = false;
    std::vector<SourceError> rangeErrors_;

    static bool looksNumeric(const SourceToken& t);

    template <class R>
    int64_t bounded(const SourceLine& l, const Field<R>& f, int64_t v) {
        if (v >= f.lo && v <= f.hi) return v;
        rangeErrors_.push_back({at(l, 1), std::string(f.name) + " out of range (" + std::to_string(f.lo) + ".." +
                                              std::to_string(f.hi) + "): " + shortened(l.toks[1].text)});
        return v < f.lo ? f.lo : f.hi;
    }
};

}  // namespace qolv
