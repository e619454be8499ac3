#pragma once

#include <string>

namespace qolv {

// Reads the song source at path (which must compile) and returns its instrument blocks as
// source text, and how many instruments it defines.
bool loadInstrumentSet(const std::string& path, std::string& text, int& count, std::string& error);

}  // namespace qolv
