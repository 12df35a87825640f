#include "app/vn_switches.h"

#include <arpa/inet.h>

namespace VNswitches {

std::string SwitchText(std::string_view commandLine, const char* key) {
    const std::size_t at = commandLine.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + std::char_traits<char>::length(key);
    const std::size_t end = commandLine.find(' ', from);
    return std::string(commandLine.substr(from, end == std::string_view::npos ? end : end - from));
}

int PortSwitch(std::string_view commandLine, const char* key, int fallback, bool allowZero) {
    const std::size_t at = commandLine.find(key);
    if (at == std::string_view::npos) return fallback;
    std::size_t i = at + std::char_traits<char>::length(key);
    long value = 0;
    std::size_t digits = 0;
    for (; i < commandLine.size() && commandLine[i] != ' '; ++i) {
        const char c = commandLine[i];
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
        if (value > 65535) return fallback;
        ++digits;
    }
    if (digits == 0 || value < (allowZero ? 0 : 1) || value > 65535 - (kPortSpan - 1)) return fallback;
    return static_cast<int>(value);
}

std::string ControllerAddress(std::string_view commandLine) {
    const std::size_t at = commandLine.find("-ip:");
    if (at == std::string_view::npos) return kDefaultControllerAddress;
    std::string address;
    for (std::size_t i = at + 4;
         i < commandLine.size() && commandLine[i] != ' ' && address.size() < kMaxAddress; ++i)
        address += commandLine[i];
    return address;
}

bool ValidAddress(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace VNswitches
