// Simulated write filter: what the file-based and the unified filter act on.
//
// Linux has no write filter, so the filter is a small state kept in a folder that every party
// can reach: the library in this process, the filter's fake shared library (loaded into this
// process) and its fake manager program (a child process). The folder holds
//   "state"        current and next-boot state, the protected volumes and injected failures
//                  (key=value lines, replaced atomically);
//   "commits.log"  one line per commit and per simulated restart, appended, never rewritten.
// The folder is named by ZR_WRITEFILTER_SIM in the environment; nothing configured means the
// machine has no write filter. The folder that holds the filter's library and manager program
// (the "system folder") is named by ZR_WRITEFILTER_SYSTEM_DIR and must be absolute.
//
// Redirected writes are not enacted: a restart only moves next-boot state into current state.
// Results are Windows system error codes: 0 success, else the code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

inline constexpr const char* kFilterSimEnv = "ZR_WRITEFILTER_SIM";
inline constexpr const char* kFilterSystemDirEnv = "ZR_WRITEFILTER_SYSTEM_DIR";

// Windows system error codes the simulation answers with.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidDrive = 15;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidName = 123;

struct FilterSimState {
    bool current = false;                    // protecting in this session
    bool next = false;                       // protecting after the next start
    std::vector<std::string> volumes{"C:"};  // protected volumes, in the order the filter lists them
    // Injected failures: the code the next calls of that kind return (0 = none).
    uint32_t failQuery = 0;
    uint32_t failEnable = 0;
    uint32_t failDisable = 0;
    uint32_t failCommit = 0;
};

struct FilterCommit {
    std::string event;   // "commit" or "restart"
    std::string via;     // who committed: "library", "manager" or "wmi"
    std::string volume;  // "C:"
    std::string path;    // "\Data\a.txt"
    uint64_t size = 0;   // file size at the commit
};

// The simulation folder, or nothing when the machine has no write filter.
std::optional<std::filesystem::path> filter_sim_folder();

// Creates the folder with `state`, an empty commit log, and points this process and the
// processes it starts at it (tests and demo set-up).
void configure_filter_sim(const std::filesystem::path& folder, const FilterSimState& state);
// Forgets the configured folder (the files stay).
void clear_filter_sim();

std::optional<FilterSimState> read_filter_state();
bool write_filter_state(const FilterSimState& state);

// The filter's operations.
uint32_t filter_query(bool& current, bool& next);
uint32_t filter_enable();
uint32_t filter_disable();
// Commits the file `path` (from the volume's root, "\Data\a.txt") of `volume` ("C:").
uint32_t filter_commit(std::string_view volume, std::string_view path, std::string_view via);
// The same for wide texts (the filter's own interfaces are wide).
uint32_t filter_commit_wide(std::wstring_view volume, std::wstring_view path, std::string_view via);
// Simulated restart: next-boot state becomes current state. False without a simulation.
bool filter_restart();

std::vector<FilterCommit> filter_commit_log();

// UTF-8 of a wide text (wchar_t is UTF-32 here); invalid code points become U+FFFD.
std::string utf8_of(std::wstring_view text);

// The absolute folder holding the filter's library and manager program; empty when none is
// configured or the configured one is not absolute.
std::string filter_system_folder();
void set_filter_system_folder(const std::string& folder);

}  // namespace platform::sim
