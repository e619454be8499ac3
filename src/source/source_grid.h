// The pattern grid of the song source: a row line holds one '|'-separated segment per track,
// and a segment the columns of the track's cell (notes and instruments, volume, pan, effects).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "song/image_model.h"
#include "source/source_parser.h"
#include "source/source_reader.h"

namespace qolv {

using SourceCell = std::array<uint8_t, PatternCellBytes>;

// A cell with nothing in it: notes 121 (empty), instruments 255 (none), volume and pan 255.
SourceCell emptySourceCell();

// Reads the row line `l`, row `row` of pattern `pattern`, into cells[0 .. tracks.size()), one
// cell per track. Every instrument byte other than 255 is added to refs with its place.
void readPatternRow(const SourceReader& reader, const SourceLine& l, int pattern, int row,
                    const std::vector<TrackDesc>& tracks, SourceCell* cells, std::vector<InstrumentRef>& refs);

}  // namespace qolv
