/*
 * Cuts the source text into lines of tokens that the parser takes in order. lexSource walks the
 * text once and drops lines without a token, so a line's number, not its index in the result,
 * tells where it stood. Columns count bytes from 1.
 */
#include "source_lexer.h"

#include <algorithm>

namespace qolv {

std::vector<SourceLine> lexSource(std::string_view text) {
    std::vector<SourceLine> lines;
    size_t start = 0;
    int number = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view s = text.substr(start, nl - start);
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        ++number;
        SourceLine line;
        line.number = number;
        size_t i = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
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
                    // A backslash escapes just a quote or another backslash; before other
                    // characters it stays in the text, so "a\b" keeps it.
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
                // A bar, quote or semicolon ends a word without a blank, so C-4|D-4 gives three
                // tokens.
                while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';' && s[i] != '|' && s[i] != '"')
                    tok.text += s[i++];
            }
            // Renewed after each token, so it ends up past the last one, where the parser reports
            // a missing argument.
            line.endCol = int(i) + 1;
            line.toks.push_back(std::move(tok));
        }
        if (!line.toks.empty()) lines.push_back(std::move(line));
        if (nl == text.size()) break;
        start = nl + 1;
    }
    return lines;
}

int lastLineNumber(std::string_view text) {
    int n = int(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

}  // namespace qolv
