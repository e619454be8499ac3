// Placeholder: the track mixer, filter units and master bus land with the mixing work.
#include "mix/mix.h"

#include "engine.h"

// Gives the mixer's interface without any processing: the filters and the cutoff function hand
// back their input value and leave the state tables untouched, a rendered frame is silent, and the
// remaining functions do nothing.
void renderTracks(Engine&) {}
void updatePanGains(Engine&, int) {}
float applyCutoffLfo(Engine&, float value, int) { return value; }
void clearTrackFilterState(Engine&, int) {}
float lowpassA(FilterTables&, int, float x, float, float) { return x; }
float highpassA(FilterTables&, int, float x, float, float) { return x; }
float lowpassB(FilterTables&, int, float x, float, float) { return x; }
float highpassB(FilterTables&, int, float x, float, float) { return x; }
float lowpassAUnscaled(FilterTables&, int, float x, float, float) { return x; }
float peakingFilter(FilterTables&, int, float x, float, float, float) { return x; }
float driveShaper(FilterTables&, int, float x, float, float, float) { return x; }
float chorusLowpassLeft(FilterTables&, float x) { return x; }
float chorusLowpassRight(FilterTables&, float x) { return x; }
// Writes only the 16-bit outputs; the accumulators and the masterLeft and masterRight values keep
// what they held before.
void renderFrame(Engine& engine) {
    engine.frame.outLeft = 0;
    engine.frame.outRight = 0;
}
void resetReverb(Engine&) {}
