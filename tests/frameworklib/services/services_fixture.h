// Shared helpers of the framework-service tests: a fresh working folder per test (the log and
// the parameter files are relative to it) and a recording stand-in for the write-filter library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs each test in its own temporary working folder.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir_;
    std::string previous_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
std::vector<std::string> SplitLines(const std::string& text);

// The write-filter library stand-in: results to return and the calls seen.
struct FakeWriteFilter {
    int initResult = 0;
    int commitResult = 0;
    int enableResult = 0;
    int stateResult = 0;
    bool stateCurrent = true;
    int initCalls = 0;
    std::vector<std::string> commits;
    void Reset() { *this = FakeWriteFilter{}; }
};
extern FakeWriteFilter g_fakeWriteFilter;

// Lines of the process log whose text contains `needle`, printed since write counter `from`.
std::vector<std::string> LogLinesSince(uint64_t from, const std::string& needle);
