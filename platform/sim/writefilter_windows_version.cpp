/*
 * Reads, writes and parses the simulated Windows version, which is kept as "major.minor[.build]"
 * text in an environment variable so that child processes inherit it. simulated_windows_version
 * reads the variable through parse_windows_version, and set_simulated_windows_version writes all
 * three numbers back or removes the variable.
 */
#include "platform/sim/writefilter_windows_version.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace platform::sim {
namespace {

// "10.0.19045" is the longest form; anything much longer is not a version.
constexpr size_t kMaxVersionText = 32;

// Succeeds only when the whole text is one unsigned decimal that fits in uint32_t: "19045x" stops
// short of the end, a sign is refused, and "99999999999" is out of range.
bool parse_number(std::string_view text, uint32_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<WindowsVersion> parse_windows_version(std::string_view text) {
    // Long text is refused before any search, however its dots fall.
    if (text.empty() || text.size() > kMaxVersionText) return std::nullopt;
    WindowsVersion v;
    const size_t dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, dot1), v.major)) return std::nullopt;
    std::string_view rest = text.substr(dot1 + 1);
    const size_t dot2 = rest.find('.');
    if (!parse_number(rest.substr(0, dot2), v.minor)) return std::nullopt;
    if (dot2 != std::string_view::npos && !parse_number(rest.substr(dot2 + 1), v.build)) return std::nullopt;
    return v;
}

std::optional<WindowsVersion> simulated_windows_version() {
    const char* text = std::getenv(kWindowsVersionEnv);
    if (!text) return std::nullopt;
    return parse_windows_version(text);
}

void set_simulated_windows_version(std::optional<WindowsVersion> version) {
    if (!version) {
        ::unsetenv(kWindowsVersionEnv);
        return;
    }
    // All three parts are always written, so a version set as 6.1 reads back as 6.1.0.
    const std::string text = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                             std::to_string(version->build);
    ::setenv(kWindowsVersionEnv, text.c_str(), 1);
}

}  // namespace platform::sim
