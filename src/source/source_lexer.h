// The song source's lexical layer: lines of tokens with their columns, read one at a time as
// the parser asks for them. Comments (from ';') and blank lines are dropped; strings keep their
// quotes' meaning but not the quotes.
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
    std::vector<SourceToken> toks;  // never empty (for a line from SourceLexer)
    std::string_view raw;  // the line's text (without its end), inside the text lexed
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

// Splits the text of line `number` (without its '\n') into tokens; throws SourceError for a
// string left open.
SourceLine lexLine(std::string_view text, int number);

// The lines of a text that hold tokens, in order. Only the line asked for is split, so an
// error early in a long text is found without reading the rest.
class SourceLexer {
public:
    explicit SourceLexer(std::string_view text) : text_(text) {}
    // The next line with tokens; false at the end of the text. Throws as lexLine does.
    bool next(SourceLine& line);

private:
    std::string_view text_;
    size_t start_ = 0;
    int number_ = 0;
    bool done_ = false;
};

// Number of the last line of the text (a final line without '\n' counts).
int lastLineNumber(std::string_view text);

}  // namespace qolv
