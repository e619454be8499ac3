// The instruments qolv-import writes when it is given none: four patches and a drum kit whose
// drums are generated, as the built-in song's are.
#include "import_song.h"

namespace qolv {

// Supplies the fallback instruments as song source text, together with the rule that chooses among
// them. defaultInstruments returns a string literal, which has static storage, so the caller must
// not free it. defaultInstrumentFor returns an index from 0 to 4 that has to match the instrument
// numbers in that text: moving or removing an instrument there means changing the rule too. Its
// parameters fit the way importSong calls options.instrumentFor.
const char* defaultInstruments() {
    // Everything inside the raw string is output, including the notes after each semicolon, so an
    // edit here changes the imported song. Drum root keys use the format's note names, in which
    // C-4 is note 48, twelve above the key 36 noted beside it.
    return R"(instrument 0                     ; keys: saw and sine, a quick filter snap, a short ring
  defaultLevel 1
  patch
    wave1 saw
    wave2 sine
    detuneA 0.05
    env1 0 9 0.3 5
    env2 0 14 0.2 7
    mod env1 toCutoff 0.42
    mod env1 toLevel2 0.9
    filterMode lowpass
    filterCutoff 0.08
    filterResonance 0.3
    outputGain 0.14
  end
end

instrument 1                     ; bass: sine with a sine sub, a saw bite through an enveloped low-pass
  defaultLevel 1
  patch
    wave1 sine
    wave2 saw
    subEnabled on
    subLevel 0.8
    env1 0.2 6 0.85 3
    env2 0.1 7 0.25 3
    mod env1 toLevel2 0.55
    mod env2 toCutoff 0.32
    filterMode lowpass
    filterCutoff 0.07
    filterResonance 0.3
    outputGain 0.17
  end
end

instrument 2                     ; pad: two detuned saws, slow envelope
  defaultLevel 1
  patch
    wave1 saw
    wave2 saw
    detuneA 0.14
    env1 20 16 0.8 30
    env2 24 16 0.8 32
    mod env1 toLevel2 0.85
    filterMode lowpass
    filterCutoff 0.2
    filterResonance 0.1
    outputGain 0.05
  end
end

instrument 3                     ; lead: two saws, delayed vibrato
  defaultLevel 1
  patch
    wave1 saw
    wave2 saw
    detuneA 0.11
    env1 0.4 10 0.75 7
    env2 0.6 10 0.75 7
    mod env1 toLevel2 0.6
    mod env1 toCutoff 0.12
    filterMode lowpass
    filterCutoff 0.16
    filterResonance 0.28
    modEnv1 22 0 1 8
    lfo1Rate 24
    mod mod1 toPitch1 0.024
    mod mod1 toPitch2 0.024
    outputGain 0.12
  end
end

instrument 4                     ; drums: kick, snare, closed hat, open hat, crash at their keys
  kind 0
  defaultLevel 1
  zone 0                         ; kick, key 36
    rootKey C-4
    level 0.72
    sample generate sine freq=130 freqEnd=46 pitchDecay=0.035 decay=0.1 seconds=0.55 amp=0.8 + sine freq=420 freqEnd=90 pitchDecay=0.006 decay=0.008 seconds=0.55 amp=0.25 + noise lowpass=3000 decay=0.004 seconds=0.55 amp=0.1 seed=21 raw
  end
  zone 1                         ; snare, key 38
    rootKey D-4
    level 0.7
    sample generate noise highpass=900 lowpass=8000 decay=0.085 seconds=0.5 amp=0.55 seed=3 + sine freq=215 freqEnd=175 pitchDecay=0.02 decay=0.05 seconds=0.5 amp=0.4 raw
  end
  zone 2                         ; closed hat, key 42
    rootKey F#4
    level 0.5
    sample generate noise highpass=7500 decay=0.03 seconds=0.2 amp=0.7 seed=5 raw
  end
  zone 3                         ; open hat, key 46
    rootKey A#4
    level 0.45
    sample generate noise highpass=6500 decay=0.16 seconds=0.6 amp=0.6 seed=6 raw
  end
  zone 4                         ; crash, key 49
    rootKey C#5
    level 0.4
    sample generate noise highpass=4000 decay=0.5 seconds=1.5 amp=0.6 seed=9 + noise highpass=9000 decay=0.3 seconds=1.5 amp=0.3 seed=10 raw
  end
end
)";
}

// Channels count from 0 and the drum test comes first, so the program is ignored on channel 9. The
// program ranges do not overlap: 33 gives 1, 48 and 90 give 2, 60 gives 3, and 100 falls through
// to 0. importSong replaces an index outside its instrumentCount with 0, so the count must be at
// least 5 for the drums to be reached.
int defaultInstrumentFor(int channel, int program) {
    if (channel == 9) return 4;                      // the drum channel
    if (program >= 32 && program <= 39) return 1;    // basses
    if (program >= 40 && program <= 55) return 2;    // strings and ensembles
    if (program >= 88 && program <= 95) return 2;    // pads
    if (program >= 56 && program <= 87) return 3;    // brass, reeds, pipes and leads
    return 0;                                        // pianos, organs, guitars and the rest
}

}  // namespace qolv
