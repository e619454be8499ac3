#include "facts.h"

#include "source/source_fields.h"

using namespace qolv;

SongFacts computeFacts(const ImageDesc& d, const qolv_info& info) {
    SongFacts f;
    f.samplesPerRow = info.samples_per_row;
    f.samplesPerTick = info.samples_per_tick;
    f.rowFrames = f.samplesPerRow + 1;
    for (uint8_t p : d.order)
        if (p < d.patterns.size()) f.songRows += d.patterns[p].rows;
    f.songFrames = info.pass_frames;
    f.songSeconds = static_cast<double>(f.songFrames) / info.sample_rate;
    // The sections as the writer lays them out: a parsed description writes back to the bytes
    // the parse consumed (reserved bytes as 0), so their sizes are the image's.
    writeImage(d, &f.layout);
    for (const Section& s : f.layout) f.layoutBytes += s.bytes;
    return f;
}

std::string noteName(int note) { return note >= 0 && note < NoteOff ? sourceNoteName(note) : std::to_string(note); }

const char* effectName(uint8_t type) { return EffectNames.nameOf(type); }
