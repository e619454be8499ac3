// The per-frame renderer as it was before block rendering (see mix_baseline.cpp).
#pragma once

namespace qolv {
// Forward declarations are enough here because every function below takes these types by
// reference. Code that creates an Engine or reads its fields must include the full definitions
// itself.
struct Engine;
struct FilterTables;
}  // namespace qolv
using qolv::Engine;
using qolv::FilterTables;

namespace baseline {
void renderTracks(Engine& engine);
void renderFrame(Engine& engine);
float applyCutoffLfo(Engine& engine, float value, int track);
// The tables come in by non-const reference, so a call may change them.
float lowpassA(FilterTables& f, int track, float x, float c, float r);
float highpassA(FilterTables& f, int track, float x, float c, float r);
float lowpassB(FilterTables& f, int track, float x, float c, float r);
float highpassB(FilterTables& f, int track, float x, float c, float r);
float lowpassAUnscaled(FilterTables& f, int track, float x, float c, float q);
float peakingFilter(FilterTables& f, int track, float x, float c, float r, float g);
float driveShaper(FilterTables& f, int track, float x, float c, float d, float q);
float chorusLowpassLeft(FilterTables& f, float x);
float chorusLowpassRight(FilterTables& f, float x);
}  // namespace baseline
