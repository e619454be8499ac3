/*
 * Gives the compiler tests a place for their files and image descriptions built by hand. The
 * fixture creates its directory before the test body and deletes it afterwards, so paths are valid
 * only within the test. The builders share one form of an unused note column, 121 and 255, so that
 * descriptions can be compared.
 */
#include "compile_support.h"

#include <unistd.h>

using namespace qolv;

void ScratchDir::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    // Process id and test name keep tests run in parallel apart; slashes, found in the names of
    // parameterized tests, would have made subfolders.
    dir = std::filesystem::temp_directory_path() / ("qolv-compile-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
}

void ScratchDir::TearDown() { std::filesystem::remove_all(dir); }

std::string ScratchDir::write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return path(name);
}

void ScratchDir::writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::array<uint8_t, PatternCellBytes> emptyPatternCell() {
    std::array<uint8_t, PatternCellBytes> cell{};
    // Column c owns bytes 2c and 2c + 1, so column 3 has 6 and 7.
    for (int c = 0; c < 16; ++c) cell[size_t(2 * c)] = 121, cell[size_t(2 * c + 1)] = 255;
    cell[32] = cell[33] = 255;
    return cell;
}

ImageDesc smallSong(int tracks, int rows) {
    ImageDesc d;
    d.trackCount = int8_t(tracks);
    d.tracks.resize(size_t(tracks));
    d.order = {0};
    d.playMatrix.assign(1, {});
    for (int t = 0; t < tracks; ++t) d.playMatrix[0][size_t(t)] = 1;
    PatternDesc p;
    p.rows = uint8_t(rows);
    p.cells.assign(size_t(rows * tracks), emptyPatternCell());
    p.cells[0][0] = 48;
    p.cells[0][1] = 0;
    d.patterns.push_back(p);
    InstrumentDesc ins;
    ZoneDesc& z = ins.zones[0];
    z.present = true;
    z.rootKey = 48;
    // The length counts bytes: ten 16-bit samples are 20.
    z.length = 20;
    for (int k = 0; k < 10; ++k) z.left.raw.push_back(int16_t(k * 1000 - 4000));
    d.instruments.push_back(ins);
    d.defaultLevel.fill(1.0f);
    d.instrumentExtras = 1;
    return d;
}

void clearUnusedColumns(ImageDesc& desc) {
    for (auto& p : desc.patterns)
        for (size_t k = 0; k < p.cells.size(); ++k) {
            // Cells lie row by row: with 2 tracks, cell 3 is track 1 of row 1.
            size_t t = k % size_t(desc.trackCount);
            for (size_t c = desc.tracks[t].noteColumns; c < 16; ++c) {
                p.cells[k][2 * c] = 121;
                p.cells[k][2 * c + 1] = 255;
            }
        }
}
