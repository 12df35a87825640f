// The Windows version this system pretends to run, which picks the write-filter kind.
//
// Linux has no Windows version. It is a setting: ZR_SIM_WINDOWS_VERSION="major.minor[.build]"
// in the environment (so child processes see the same value), or set_simulated_windows_version
// from a test. Nothing configured means no version is known, which the version tests read as
// "neither Windows 10 nor Windows 7".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::sim {

inline constexpr const char* kWindowsVersionEnv = "ZR_SIM_WINDOWS_VERSION";

struct WindowsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// The configured version, or nothing when none (or an unreadable one) is configured.
std::optional<WindowsVersion> simulated_windows_version();

// Sets (or with nothing, clears) the version for this process and the processes it starts.
void set_simulated_windows_version(std::optional<WindowsVersion> version);

// "10.0.19045", "6.1" -> version; anything else -> nothing.
std::optional<WindowsVersion> parse_windows_version(std::string_view text);

}  // namespace platform::sim
