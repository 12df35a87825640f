// Print tests: every test gets its own job store ("D:" mapped to a fresh temporary folder), a
// known print-mode table, images written through the ImageJob API with their rasters kept in
// memory, and a plain reference compositor that says, pixel by pixel, what a layout's output
// line must hold.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "printserver/jobstore/compose_state.h"
#include "printserver/print_mode.h"

class Layout;

// One stored line: per channel, the line bytes, or nothing when the channel has no data.
using RasterLine = std::array<std::optional<std::vector<uint8_t>>, kLineChannels>;
struct Raster {
    int32_t width = 0;
    int32_t height = 0;
    int bitsPerPixel = 2;
    std::vector<RasterLine> lines;
};

// A placement as the editor makes it, in pixels.
struct Placement {
    std::string image;  // stored name
    int32_t x = 0, y = 0, repeatWidth = 0, repeatLength = 0, stepX = 0, stepY = 0;
};

PrintMode TestMode(char letter, uint16_t res, uint8_t dpd);

class PrintStoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Stores an image through the ImageJob API: random pixels, channel c of line l empty when
    // (l + c + seed) % emptyEvery == 0 (0 = never). byLetter: the header names the mode letter
    // (repeat mode when printed alone); otherwise it matches by resolution.
    std::string StoreImage(int32_t width, int32_t height, uint8_t dpd = 2, bool byLetter = false,
                           int seed = 1, int emptyEvery = 5);
    // Saves a layout of these placements in the print mode of dpd 2 ('A') or 4 ('B').
    std::string SaveLayout(const std::vector<Placement>& placements, int32_t copies,
                           const char* name = "layout", uint8_t dpd = 2);

    // The expected channel lines (flag byte + lineBytes) of print line `line` of the layout.
    std::array<std::vector<uint8_t>, kLineChannels> Expected(const std::vector<Placement>& placements,
                                                             int64_t line, int32_t layoutHeight,
                                                             int32_t lineBytes, int bitsPerPixel) const;

    std::filesystem::path drive_;
    std::map<std::string, Raster> rasters_;
};

std::filesystem::path MakeTempDir(const char* tag);
