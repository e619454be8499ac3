#pragma once

#include <set>
#include <string>

namespace qolv {

// Reads the song source at path (which must compile) and returns its instrument blocks as
// source text for a song to be written at `output`, and how many instruments it defines. Sample
// files in the output's folder or below are named relative to it; the folders of the others,
// named by absolute paths, are added to `outside` (the written song compiles with them allowed).
bool loadInstrumentSet(const std::string& path, const std::string& output, std::string& text, int& count,
                       std::set<std::string>& outside, std::string& error);

}  // namespace qolv
