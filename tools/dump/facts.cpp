#include "facts.h"

#include "song/song.h"

using namespace qolv;

uint64_t sampleBlockBytes(const SampleBlockDesc& block) {
    return 4 + (block.compressed ? block.gsm.size() : block.raw.size() * 2);
}

SongFacts computeFacts(const ImageDesc& d, const qolv_info& info) {
    SongFacts f;
    f.samplesPerRow = info.samples_per_row;
    f.samplesPerTick = info.samples_per_tick;
    f.rowFrames = f.samplesPerRow + 1;
    for (uint8_t p : d.order)
        if (p < d.patterns.size()) f.songRows += d.patterns[p].rows;
    f.songFrames = info.pass_frames;
    f.songSeconds = static_cast<double>(f.songFrames) / info.sample_rate;

    const uint64_t tracks = d.trackCount > 0 ? static_cast<uint64_t>(d.trackCount) : 0;
    uint64_t at = 0;
    auto add = [&](std::string name, uint64_t bytes) {
        f.layout.push_back({std::move(name), at, bytes});
        at += bytes;
    };
    add("header", 8);
    add("order list", d.order.size());
    add("rows per pattern", d.patterns.size());
    add("note columns", tracks);
    for (size_t p = 0; p < d.patterns.size(); ++p)
        add("pattern " + std::to_string(p), PatternCellBytes * tracks * d.patterns[p].rows);
    add("instrument count", 4);
    for (size_t i = 0; i < d.instruments.size(); ++i) {
        const InstrumentDesc& in = d.instruments[i];
        uint64_t bytes = 1 + (in.kind != 0 ? PatchBytes : 0) + 1;
        for (const ZoneDesc& z : in.zones) {
            bytes += 1;
            if (!z.present) continue;
            bytes += 23 + sampleBlockBytes(z.left) + 1;
            if (z.channels == 2) bytes += sampleBlockBytes(z.right);
        }
        add("instrument " + std::to_string(i), bytes);
    }
    add("reverb flag", 1);
    add("track records", tracks * (d.reverbEnabled ? 37 : 33));
    add("song settings", 41 + (d.reverbEnabled ? 1 + 8 * d.reverbTapDelay.size() : 0));
    add("play matrix", d.order.size() * tracks);
    uint64_t lfo = 0, chorus = 0;
    for (const TrackDesc& t : d.tracks) {
        lfo += t.lfoEnabled ? 9 : 1;
        chorus += t.chorusEnabled ? 25 : 1;
    }
    add("track LFOs", lfo);
    add("track choruses", chorus);
    add("track trailer", tracks);
    add("instrument extras", 1 + 4 + (d.instrumentExtras ? 128 + 256 + 512 : 0));
    add("trailer", 2);
    f.layoutBytes = at;
    return f;
}

std::string noteName(int note) {
    static const char* const names[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    if (note < 0) return std::to_string(note);
    return std::string(names[note % 12]) + std::to_string(note / 12);
}

const char* effectName(uint8_t type) {
    switch (type) {
    case EffectSetLevel: return "SetLevel";
    case EffectLegato: return "Legato";
    case EffectSetCutoff: return "SetCutoff";
    case EffectSampleOffset: return "SampleOffset";
    case EffectSetReverbSend: return "SetReverbSend";
    case EffectFadeIn: return "FadeIn";
    default: return nullptr;
    }
}
