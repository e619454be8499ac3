// Changing the song of a playing engine without stopping it: the new song's tables take the
// place of the old ones at a row boundary, at the same order position and row, while the voices
// that sound go on. The old tables come back to the caller, who keeps them until no voice reads
// their samples any more. Call these between renders (the player holds its render lock).
#pragma once

#include <cstdint>

namespace qolv {

struct Engine;
struct SongTables;

// Frames left before the next row begins: 0 when the next frame begins a row, or when the
// sequencer is not running (no row is under way).
int64_t framesToRowBoundary(const Engine& engine);

// Exchanges the playing engine's song tables with `incoming` (tables a loadSong filled, taken
// out of its engine with exchangeSongTables). The play and heard positions stay where they are
// (order position 0 or row 0 where the new song is shorter); a pending jump outside the new order
// list is dropped; the delay lines and the reverb start again where the new song sets them up
// differently. Afterwards `incoming` holds the old song.
void swapSong(Engine& playing, SongTables& incoming);

// Exchanges the contents of two song tables (pattern store and sample buffers change owners).
void exchangeSongTables(SongTables& a, SongTables& b);

// True while a sounding voice of `playing` reads sample data of `old`. The voices that no longer
// sound but still point at it are pointed at nothing, so that `old` may be released once this
// says false.
bool songInUse(Engine& playing, const SongTables& old);

}  // namespace qolv
