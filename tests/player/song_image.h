// Song images and sound checks for the player's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "images.h"
#include "song/image_model.h"
#include "song/song.h"

using namespace qolv;

// One track, one pattern of four empty rows.
inline std::vector<uint8_t> silentSongImage() { return writeImage(images::minimal(4)); }

// A patch note that sounds for ever: the one pattern starts three notes and lets the last ring on.
inline std::vector<uint8_t> soundingSongImage() {
    ImageDesc d = images::patchSong();
    images::setNote(d, 0, 12, 0, 0, NoteEmpty, InstrumentNone);
    return writeImage(d);
}

// Checks that 16-bit stereo frames end in a fade and not in a cut: before the final silence,
// the last 100 frames stay below half the loudest sample and the last 16 below a twentieth of
// it. A sound that stops at full level fails, even at a zero crossing of a low tone: no wave
// stays that near 0 for 16 frames. Empty when so; else what is wrong.
inline std::string checkFadeToSilence(const std::vector<uint8_t>& pcm) {
    auto sample = [&](size_t i) {
        return std::abs(static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)))));
    };
    const size_t frames = pcm.size() / 4;
    size_t end = 0;  // one past the last frame that is not silent
    int peak = 0;
    for (size_t f = 0; f < frames; ++f) {
        const int loudest = std::max(sample(2 * f), sample(2 * f + 1));
        if (loudest != 0) end = f + 1;
        peak = std::max(peak, loudest);
    }
    if (peak < 1000) return "too quiet to tell a fade: peak " + std::to_string(peak);
    if (end < 334) return "the sound is shorter than a fade";
    struct Limit {
        size_t frames;
        int most;
    };
    for (Limit limit : {Limit{100, peak / 2}, Limit{16, peak / 20 + 8}}) {
        int loudest = 0;
        for (size_t i = 2 * (end - limit.frames); i < 2 * end; ++i) loudest = std::max(loudest, sample(i));
        if (loudest > limit.most)
            return "the last " + std::to_string(limit.frames) + " frames before the silence reach " +
                   std::to_string(loudest) + " of a peak of " + std::to_string(peak) + ": a cut, not a fade";
    }
    return "";
}
