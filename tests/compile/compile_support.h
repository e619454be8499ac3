// Helpers shared by the song source tests: a scratch directory and small image descriptions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "song/image_model.h"

using namespace qolv;

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string write(const std::string& name, const std::string& text) const;
    void writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) const;
};

// An empty pattern cell: notes 121, instruments 255, volume and pan 255, no effects.
std::array<uint8_t, PatternCellBytes> emptyPatternCell();

// A small valid song: `tracks` tracks, one pattern of `rows` rows, one kind-0 instrument with
// one raw mono zone.
ImageDesc smallSong(int tracks = 2, int rows = 4);

// The cells of note columns a track does not use are set to their empty form.
void clearUnusedColumns(ImageDesc& desc);
