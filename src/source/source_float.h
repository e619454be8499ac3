// How the song source spells a 32-bit float: the shortest decimal that reads back to the same
// bits, "inf", "-inf", "nan" (the quiet NaN 0x7FC00000) and "bits:0xXXXXXXXX" for other NaNs.
#pragma once

#include <string>

namespace qolv {

std::string formatSourceFloat(float value);

// Reads a float in that spelling (decimals are rounded to the nearest float). False when the
// text is not a float or a decimal lies outside the float range.
bool parseSourceFloat(const std::string& text, float& value);

// True for a plain decimal number ("-12", "0.5", "1e-05"), whatever its magnitude.
bool isDecimalNumber(const std::string& text);

}  // namespace qolv
