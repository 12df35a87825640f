// Shared helpers of the application-object tests: a temporary working folder and a small
// application derived from ZRFapp.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"

namespace apptest {

// Runs each test in a fresh folder of its own (the framework's files are relative to it).
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("vn_app_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path dir_;
    std::filesystem::path old_;
};

// The texts the log received since `from` (write counter), for checking logged failures.
std::vector<std::string> LogLinesSince(uint64_t from);
uint64_t LogMark();

}  // namespace apptest
