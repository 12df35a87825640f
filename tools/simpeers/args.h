// Strict command-line values for the simulated peers: a value that is not a whole decimal
// number within its range is refused with the switch, the value and the reason.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace sim {

// Parses `text` as a decimal (or 0x hexadecimal when `allow_hex`) integer in [lo, hi].
// On failure writes "<program>: <name> <text>: <reason>" to stderr and returns nothing.
inline std::optional<long> parse_number(const char* program, const std::string& name, const std::string& text,
                                        long lo, long hi, bool allow_hex = false) {
    const bool hex = allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, hex ? 16 : 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || text[0] == ' ' || text[0] == '+') {
        std::fprintf(stderr, "%s: %s '%s': not a number\n", program, name.c_str(), text.c_str());
        return std::nullopt;
    }
    if (errno == ERANGE || v < lo || v > hi) {
        std::fprintf(stderr, "%s: %s %s: out of range (%ld to %ld)\n", program, name.c_str(), text.c_str(),
                     lo, hi);
        return std::nullopt;
    }
    return v;
}

}  // namespace sim
