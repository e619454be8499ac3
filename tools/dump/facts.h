// What qolv-dump derives from an image: the timing and the length of a pass as the library
// plays them (qolv_get_info), and the byte layout from the parsed description as the image
// writer lays it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qolv/qolv.h"
#include "song/image_model.h"

using namespace qolv;

using Section = ImageSection;

struct SongFacts {
    int64_t samplesPerRow = 0;
    int64_t samplesPerTick = 0;
    int64_t rowFrames = 0;     // samplesPerRow + 1: how long a row really lasts
    uint64_t songRows = 0;     // rows in one pass of the order list
    uint64_t songFrames = 0;
    double songSeconds = 0.0;
    std::vector<Section> layout;
    uint64_t layoutBytes = 0;  // the sum of the sections: the bytes the parse consumes
};

// `info` is the library's for the same image.
SongFacts computeFacts(const ImageDesc& desc, const qolv_info& info);

// The song source's name of a note ("C-4", "C#4"; notes 0..119), else the number.
std::string noteName(int note);
// The name an effect command type has in the song source, or nullptr.
const char* effectName(uint8_t type);

std::string textSummary(const ImageDesc& desc, const SongFacts& facts, const std::string& name, size_t size);
std::string jsonSummary(const ImageDesc& desc, const SongFacts& facts, const std::vector<ImageWarning>& warnings,
                        const std::string& name, size_t size);
