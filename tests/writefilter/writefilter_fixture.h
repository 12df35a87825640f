// A machine with a simulated write filter, for the write-filter tests: its own drive folders,
// simulation folder, Windows version and filter system folder; a callback that records the
// library's messages. TearDown cleans the library up and puts everything back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/system_info.h"
#include "platform/sim/writefilter_sim.h"
#include "platform/sim/writefilter_wmi.h"
#include "writefilter/capi/zr_writefilterlib.h"

namespace wftest {

namespace fs = std::filesystem;

enum class Kind { Unified, FileBased };
inline void PrintTo(Kind kind, std::ostream* os) {
    *os << (kind == Kind::Unified ? "Unified" : "FileBased");
}

struct Message {
    std::string text;
    int32_t level;
    bool operator==(const Message&) const = default;
};

// Messages the recording callback received since the last clear.
std::vector<Message>& messages();
void record(const char* text, int32_t level);
std::string last_error();  // text of the last level-1 message, or ""

// The fake filter's system folders in the build tree ("system", "noproc", "nolib").
std::string fake_fbwf_folder(const std::string& variant);

class WriteFilterMachine : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Windows 10 picks the unified filter, 6.1 the file-based one.
    void useKind(Kind kind);
    // Configures the simulated filter with `state`; without this the machine has no filter.
    void installFilter(const platform::sim::FilterSimState& state = {});
    // Initialises the library with the recording callback and `flags`.
    int32_t init(int32_t flags = 0);
    // Creates a file below drive C ("Data/a.txt") with some bytes; returns its Linux path.
    std::filesystem::path makeFile(const std::string& relative, const std::string& content = "abc");
    std::vector<platform::sim::FilterCommit> commits() const;

    std::filesystem::path root_;
    std::filesystem::path driveC_;
    std::filesystem::path driveD_;
    std::filesystem::path savedCwd_;
};

}  // namespace wftest
