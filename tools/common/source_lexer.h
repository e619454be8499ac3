// The song source's lexical layer: lines of tokens with their columns. Comments (from ';') and
// blank lines are dropped; strings keep their quotes' meaning but not the quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qolv {

struct SourceToken {
    std::string text;
    int col = 0;  // 1-based column of the token's first character
    bool quoted = false;
    bool bar = false;  // the '|' separator of a pattern row
};

struct SourceLine {
    int number = 0;  // 1-based line number
    int endCol = 1;  // column just after the last token
    std::vector<SourceToken> toks;  // never empty
};

// A position in the source text; line 0 means no position (the whole file).
struct SourceLoc {
    int line = 0;
    int col = 0;
};

// A failure at a place in the text, thrown by the lexer and the parser.
struct SourceError {
    SourceLoc loc;
    std::string message;
};

// Splits the text into lines of tokens; throws SourceError for a string left open.
std::vector<SourceLine> lexSource(std::string_view text);

// Number of the last line of the text (a final line without '\n' counts).
int lastLineNumber(std::string_view text);

}  // namespace qolv
