/*
 * Splits text into lines and lines into tokens. SourceLexer::next walks from newline to newline
 * and returns the first line that lexLine finds tokens in. lexLine keeps no state, so a stored
 * line can be split again with the same result. `raw` points into the caller's text, which must
 * outlive it.
 */
#include "source/source_lexer.h"

#include <algorithm>

namespace qolv {

SourceLine lexLine(std::string_view s, int number) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    SourceLine line;
    line.number = number;
    line.raw = s;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        // A ';' inside a string does not get here, because the string branch consumes it.
        if (c == ';') break;
        SourceToken tok;
        tok.col = int(i) + 1;
        if (c == '|') {
            tok.text = "|";
            tok.bar = true;
            ++i;
        } else if (c == '"') {
            tok.quoted = true;
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
                    tok.text += s[i + 1];
                    i += 2;
                } else if (s[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    tok.text += s[i++];
                }
            }
            if (!closed) throw SourceError{{number, tok.col}, "expected a closing '\"' for the string"};
        } else {
            // Separators need no blanks around them: "C-4|01" gives three tokens.
            const size_t begin = i;
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';' && s[i] != '|' && s[i] != '"') ++i;
            tok.text.assign(s.substr(begin, i - begin));
        }
        line.endCol = int(i) + 1;
        line.toks.push_back(std::move(tok));
    }
    return line;
}

bool SourceLexer::next(SourceLine& line) {
    while (!done_) {
        size_t nl = text_.find('\n', start_);
        if (nl == std::string_view::npos) nl = text_.size();
        const std::string_view s = text_.substr(start_, nl - start_);
        // Counts blank lines too, so numbers match the text.
        ++number_;
        if (nl == text_.size()) done_ = true;
        else start_ = nl + 1;
        SourceLine l = lexLine(s, number_);
        if (!l.toks.empty()) {
            line = std::move(l);
            return true;
        }
    }
    return false;
}

int lastLineNumber(std::string_view text) {
    // "a\nb" gives 2, "a\n" gives 1 and an empty text 0.
    int n = int(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

}  // namespace qolv
