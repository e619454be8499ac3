// Text from a file or a source made safe to show on a terminal: what a message quotes cannot
// move the cursor, change colours or retitle the window, and a long token does not flood the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qolv {

// The text with every control byte (below 0x20, and 0x7F) written as \xNN (\n, \r and \t as
// such), every C1 control (U+0080..U+009F) as \u00NN, and every byte that is not part of
// valid UTF-8 as \xNN; everything else as it is. Escaped text passes through unchanged.
std::string printable(std::string_view text);

// printable(text), cut after about maxBytes bytes of the text (at a character boundary) with
// "…" when it is longer.
std::string shortened(std::string_view text, size_t maxBytes = 40);

}  // namespace qolv
