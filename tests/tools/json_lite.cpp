/*
 * Turns JSON text into a tree of Json nodes by recursive descent, and lets callers index that tree
 * without checking each step. parseJson runs one Parser over the text; value() picks a rule from
 * the next character and calls itself for members and items, while the shared index i moves past
 * what was accepted. A failing step returns false and its callers pass that straight up. The
 * Parser only refers to the text, which must outlive the parse.
 */
#include "json_lite.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// The static node outlives the call, so a failed lookup can return a reference to it. Its type is
// Null and it has no children, so indexing it gives the same node again: a chain of lookups below
// an absent key ends in Null.
const Json& missing() {
    static const Json none;
    return none;
}

struct Parser {
    const std::string& s;
    size_t i = 0;
    std::string error;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    // Returns false so that callers can fail and return in one statement. The first message is
    // kept, with i as it stood at that moment.
    bool fail(const std::string& what) {
        if (error.empty()) error = what + " at byte " + std::to_string(i);
        return false;
    }
    // On a mismatch i stays at the start of the word. What follows is not looked at: "truex"
    // passes here and is refused by the caller, which wants a comma, a bracket or the end.
    bool literal(const char* word) {
        size_t n = std::string(word).size();
        if (s.compare(i, n, word) != 0) return fail(std::string("expected ") + word);
        i += n;
        return true;
    }
    bool string(std::string& out) {
        if (i >= s.size() || s[i] != '"') return fail("expected a string");
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return fail("unfinished escape");
            char e = s[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i + 4 > s.size()) return fail("short \\u escape");
                unsigned v = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                i += 4;
                // Code points beyond ASCII collapse to a question mark: 0041 gives A, 00e9 gives
                // ?.
                out += v < 0x80 ? static_cast<char>(v) : '?';
                break;
            }
            default: return fail("bad escape");
            }
        }
        if (i >= s.size()) return fail("unterminated string");
        ++i;
        return true;
    }
    // Walks the grammar before strtod converts, because strtod alone also takes forms that JSON
    // lacks, such as hex, inf or a leading plus.
    bool number(Json& out) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("expected a digit");
        if (s[i] == '0' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))
            return fail("leading zero");
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("expected a fraction digit");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return fail("expected an exponent digit");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        out.type = Json::Number;
        // Integers above 2^53 can lose digits in the double; the text keeps them as written.
        out.text = s.substr(start, i - start);
        out.number = std::strtod(out.text.c_str(), nullptr);
        return true;
    }
    bool value(Json& out, int depth) {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65
        // levels pass and the 66th is refused.
        if (depth > 64) return fail("nested too deep");
        ws();
        if (i >= s.size()) return fail("expected a value");
        char c = s[i];
        if (c == '{') {
            out.type = Json::Object;
            ++i;
            ws();
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                ws();
                std::string key;
                if (!string(key)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                ++i;
                // Must come before members[key], which inserts the entry and would make each key
                // look like a duplicate.
                if (out.members.count(key)) return fail("duplicate key " + key);
                if (!value(out.members[key], depth + 1)) return false;
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') return ++i, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            out.type = Json::Array;
            ++i;
            ws();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                out.items.emplace_back();
                if (!value(out.items.back(), depth + 1)) return false;
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            out.type = Json::String;
            return string(out.text);
        }
        if (c == 't') return out.type = Json::Bool, out.boolean = true, literal("true");
        if (c == 'f') return out.type = Json::Bool, out.boolean = false, literal("false");
        if (c == 'n') return out.type = Json::Null, literal("null");
        // Any other character lands here, so a stray bracket is reported as "expected a digit".
        return number(out);
    }
};

}  // namespace

const Json& Json::operator[](const std::string& key) const {
    auto it = members.find(key);
    return it == members.end() ? missing() : it->second;
}

const Json& Json::operator[](size_t index) const { return index < items.size() ? items[index] : missing(); }

// Pass a fresh out: items are appended to what it holds, and a failure can leave a partial tree in
// it.
bool parseJson(const std::string& text, Json& out, std::string& error) {
    Parser p{text, 0, {}};
    if (!p.value(out, 0)) {
        error = p.error;
        return false;
    }
    p.ws();
    // Refuses "1 2" with "trailing text at byte 2".
    if (p.i != text.size()) {
        error = "trailing text at byte " + std::to_string(p.i);
        return false;
    }
    return true;
}
