// The parser of the song source: from text to an image description, with the place in the text
// of every value the later checks may need to point at.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "song/image_model.h"
#include "source/song_source.h"
#include "source/source_lexer.h"

namespace qolv {

// Where a field line stands: its name and its (first) value.
struct FieldLoc {
    SourceLoc name;
    SourceLoc value;
};
using FieldLocs = std::map<std::string, FieldLoc>;

struct ZoneMap {
    SourceLoc block;  // the zone number on its `zone` line
    FieldLocs fields;
    SourceLoc left, right;  // the lines that gave each channel's samples
};

struct InstrumentMap {
    SourceLoc block;  // the instrument number on its `instrument` line
    FieldLocs fields;
    std::array<ZoneMap, 16> zones;
};

// A pattern cell's instrument byte other than 255 (none), with the note beside it.
struct InstrumentRef {
    int pattern = 0, row = 0, track = 0, column = 0;
    uint8_t note = 0, instrument = 0;
    SourceLoc loc;  // the instrument column
};

struct SourceMap {
    FieldLocs song;
    std::vector<SourceLoc> reverbTaps;  // the length of each reverbTap line
    std::vector<SourceLoc> tracks;      // the number on each `track` line
    std::vector<FieldLocs> trackFields;
    std::vector<InstrumentMap> instruments;
    std::array<FieldLocs, 128> slots;  // the extras of each slot, given in `instrument` or `slot`
    std::vector<InstrumentRef> instrumentRefs;
};

struct ParsedSource {
    ImageDesc desc;
    SourceMap map;
};

// Parses the text; throws SourceError at the first place where the text is not a valid source.
// A field value outside its range does not stop the parse: it goes to rangeErrors (the source
// is not valid when any is there). filesRead gains the resolved path of every sample file the
// parser reads (or fails to read).
ParsedSource parseSource(std::string_view text, const SampleFiles& files, std::vector<SourceError>& rangeErrors,
                         std::vector<std::string>& filesRead);

}  // namespace qolv
