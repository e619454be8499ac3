// What the parts of the track mixer share: the voices of a track's block (track_voices.cpp),
// the track's tail (track_mixer.cpp) and the sums of the mix (track_sums.cpp).
#pragma once

#include "mix/mix.h"

namespace qolv::trackmix {

inline int clampCount(int n) { return n < 0 ? 0 : (n > 16 ? 16 : n); }

inline bool trackEnabled(const MixParts& engine, int t) {
    const int32_t order = engine.playOrderIndex;
    return order >= 0 && order < MaxOrderLength && engine.song.playMatrix[order][t] != 0;
}

// Where the voices of a track sounded in a stretch of a block: frames [0, activeEnd) had a
// voice rendered, frames [0, stereoEnd) a stereo one. A voice that stops sounding does not
// start again inside a block (only a note-on starts it), so each is a prefix of the stretch.
struct VoiceSpan {
    int activeEnd = 0;
    int stereoEnd = 0;
};

// The voices that renderVoiceGroup left, summed in voice order into frames [first, first +
// frames) of the track's block output.
VoiceSpan sumVoices(MixParts& engine, int t, int first, TrackBlockOutput& out);
// The sounding voices of track t over frames [first, first + frames) of the block.
VoiceSpan renderVoices(MixParts& engine, int t, int first, int frames, TrackBlockOutput& out);
// A track switched off at this order position releases its voices on every frame; after the
// first, a release finds them released already and changes nothing.
void releaseTrack(MixParts& engine, int t);

}  // namespace qolv::trackmix
