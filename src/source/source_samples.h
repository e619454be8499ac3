// The samples of a zone in the song source: the `sample`, `left` and `right` lines (a sound
// file, GSM bytes kept as they are, or generator terms; raw or GSM-encoded), and the blocks
// they give once the files are read, with the zone's channels and length settled from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "source/sample_generator.h"
#include "song/image_model.h"
#include "source/song_source.h"
#include "source/source_parser.h"
#include "source/source_reader.h"

namespace qolv {

struct SampleSpec {
    enum Kind { File, GsmFile, Generate } kind = File;
    std::string path;
    std::vector<GeneratorTerm> terms;
    bool gsm = false;  // encode to GSM 6.10 (File and Generate)
    bool partial = false;  // GsmFile: the file may end in part of a frame
    SourceLoc loc;     // the line's keyword
};

// Reads the source part of a sample line (after its keyword). A gsm-file is one channel, so it
// is refused where both channels are meant (allowGsmFile false).
SampleSpec readSampleSpec(const SourceReader& reader, const SourceLine& l, bool allowGsmFile);

// The sample lines of one zone: `sample` (both) or `left` with an optional `right`.
struct ZoneSampleLines {
    std::optional<SampleSpec> both, left, right;
};

// Reads the files (through `files`, adding each resolved path to filesRead), generates and
// encodes the samples, and puts the blocks into the zone; its channels and length follow from
// the blocks unless the zone gives them, in which case they must agree. map.left and
// map.right become the lines that gave each channel.
void buildZoneSamples(const SourceReader& reader, const SampleFiles& files, std::vector<std::string>& filesRead,
                      uint8_t sampleFormat, int zoneNumber, const ZoneSampleLines& lines, ZoneDesc& zone, ZoneMap& map);

}  // namespace qolv
