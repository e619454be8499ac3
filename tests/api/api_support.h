// Helpers of the library's tests: image files, qolv-render's output, opened songs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qolv/qolv.h"

struct SongCloser {
    void operator()(qolv_song* song) const { qolv_close(song); }
};
using SongPtr = std::unique_ptr<qolv_song, SongCloser>;

std::vector<uint8_t> readBytes(const std::string& path);
// The image of the song built into the player.
std::string builtInImagePath();
// Every test image of the tree and the built-in song.
std::vector<std::string> testImagePaths();

// qolv-render's raw output for an image, with extra arguments (--frames N, --loops K).
std::vector<int16_t> renderWithTool(const std::string& image, const std::vector<std::string>& arguments);

// The core's own offline render of an image, without the library: the player's feeder visits of
// 441 frames, as the tools' tests take it for their reference.
std::vector<int16_t> renderWithCore(const std::string& image, size_t frames);

// Opens a song from a file through the library; fails the test when it cannot.
SongPtr openSong(const std::string& path);

// Renders `frames` frames in calls of the given sizes, repeated in turn; stops early when a call
// returns fewer frames than asked.
std::vector<int16_t> renderInCalls(qolv_song* song, size_t frames, const std::vector<size_t>& callSizes);

// The largest |sample|.
int peakOf(const std::vector<int16_t>& samples);
