// Track filter units (resonant two-pole low/high-pass, bell filter, drive shaper) and the two
// fixed low-passes on the chorus read, on the engine's state tables.
#include "mix/filter_units.h"
#include "mix/mix.h"

namespace qolv {

namespace {

// Keeps the low four bits, so an out-of-range track wraps instead of being rejected: 17 selects
// entry 1 and -1 entry 15.
inline int trackIndex(int track) { return track & 15; }

}  // namespace

void clearTrackFilterState(MixParts& engine, int track) {
    // Ignored rather than wrapped, since wrapping would wipe another track's state.
    if (track < 0 || track >= MaxTracks) return;
    FilterTables& f = engine.filters;
    f.filterStateA[track] = TwoPoleState{};
    f.filterStateB[track] = TwoPoleState{};
    f.peakingState[track] = PeakingState{};
    f.peakingCache[track] = PeakingCoefficients{};
}

// Shares its state with highpassA, lowpassAUnscaled and driveShaper, so each call to one of them
// moves the history the others continue from. c must stay below 128, where the feedback term
// divides by zero.
float lowpassA(FilterTables& f, int track, float x, float c, float r) {
    return filterunit::lowpass(f.filterStateA[trackIndex(track)], x, c, r);
}

float highpassA(FilterTables& f, int track, float x, float c, float r) {
    return filterunit::highpass(f.filterStateA[trackIndex(track)], x, c, r);
}

float lowpassB(FilterTables& f, int track, float x, float c, float r) {
    return filterunit::lowpass(f.filterStateB[trackIndex(track)], x, c, r);
}

float highpassB(FilterTables& f, int track, float x, float c, float r) {
    return filterunit::highpass(f.filterStateB[trackIndex(track)], x, c, r);
}

// q is the feedback amount itself; lowpassA with r = 64 matches q = 0.5 here.
float lowpassAUnscaled(FilterTables& f, int track, float x, float c, float q) {
    return filterunit::twoPole(f.filterStateA[trackIndex(track)], x, c, q);
}

float peakingFilter(FilterTables& f, int track, float x, float c, float r, float g) {
    const int t = trackIndex(track);
    return filterunit::peaking(f.peakingState[t], f.peakingCache[t], x, c, r, g);
}

// The exponent is 1 at d = 0 and about 0.09 at d = 127, which lifts levels below full scale.
float driveShaper(FilterTables& f, int track, float x, float c, float d, float q) {
    return filterunit::drive(f.filterStateA[trackIndex(track)], x, c, filterunit::driveExponent(d), q);
}

// One state serves all tracks, so the order of calls affects the result.
float chorusLowpassLeft(FilterTables& f, float x) { return filterunit::twoPoleFixed(f.chorusLeft, x); }

float chorusLowpassRight(FilterTables& f, float x) { return filterunit::twoPoleFixed(f.chorusRight, x); }

}  // namespace qolv
