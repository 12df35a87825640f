// A machine of the test's own for the upgrade library: drive C: in a temporary folder, the
// configuration's folder as current directory, a service table, a clock that moves only when
// the code waits, fake installer programs on PATH, and the library's log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/writefilter_sim.h"

namespace uptest {

struct Line {
    std::string text;
    int32_t level;
};

// The lines the library sent to `record` since the fixture started.
std::vector<Line>& lines();
void record(const char* text, int32_t level);
std::string joined();  // every line, "level:text" each followed by a line break

// A minimal Windows executable whose version resource holds the file version "a.b.c.d".
void writeVersionedExe(const std::filesystem::path& path, uint16_t a, uint16_t b, uint16_t c, uint16_t d);
// An installer package whose Property table holds the one property.
void writeMsi(const std::filesystem::path& path, const std::string& property, const std::string& value);

class UpgradeMachine : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Path of a "C:\..." text on this machine.
    std::filesystem::path onC(const std::string& windowsPath) const;
    void writeFile(const std::string& windowsPath, const std::string& content) const;
    std::string readFile(const std::string& windowsPath) const;
    bool exists(const std::string& windowsPath) const;
    void writeConfig(const std::string& json) const;
    std::filesystem::path configFile() const { return work_ / "upgrade_configuration.json"; }

    // A program on PATH that appends its name and arguments to the call log and exits with code.
    // `body` runs before the exit (shell text, for example "sleep 30").
    void fakeProgram(const std::string& name, int exitCode, const std::string& body = "") const;
    // A fake program at a given path (setups live in the update folder).
    void fakeProgramAt(const std::filesystem::path& path, int exitCode, const std::string& body = "") const;
    // The calls in order: each is the program's base name followed by its arguments.
    std::vector<std::vector<std::string>> calls() const;

    // The write filter: none on the machine, or one in the given state.
    void noWriteFilter() const;
    void writeFilter(bool on) const;

    std::filesystem::path root_;
    std::filesystem::path work_;
    std::filesystem::path driveC_;
    std::filesystem::path bin_;
    std::filesystem::path savedCwd_;
    std::string savedPath_;
    uint64_t now_ = 1000;
};

}  // namespace uptest
