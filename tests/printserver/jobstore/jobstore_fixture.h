// Job-store tests: every test gets its own store root ("D:" mapped to a fresh temporary
// folder) and a known print-mode table; the process works in a temporary folder of its own so
// that the log and the TIFF dump land there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "printserver/jobstore/image_job.h"
#include "printserver/print_mode.h"

PrintMode MakeMode(char letter, const char* name, uint16_t xres, uint16_t yres, uint8_t dpd, uint8_t mode0,
                   uint8_t mode3, uint8_t levelsMask);

class StoreTest : public ::testing::Test {
  public:
    // Deterministic channel lines: line l of channel c; channels with (l + c) % 5 == 0 empty.
    static std::vector<std::vector<uint8_t>> MakeLine(int line, int32_t bytesPerLine);

  protected:
    void SetUp() override;
    void TearDown() override;

    // A receiving job with the given geometry, matched against the table's mode 'A'.
    std::unique_ptr<ImageJob> NewJob(int32_t width, int32_t height, uint8_t dpd = 2);
    // Stores a whole job and closes it; returns its stored name ("" on failure).
    std::string StoreJob(int32_t width, int32_t height, uint8_t dpd = 2);

    std::filesystem::path drive_;  // what "D:" maps to
    std::filesystem::path root_;   // "D:\Varnolt"
};

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
