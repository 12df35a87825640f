// IPv4 text forms (addresses as uint32, first byte most significant).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace ZRFsys {

// Returns 0 for null, for text that does not start with a number, or when any part exceeds 255.
// Parts left unread stay 0, so "10.1" gives 10.1.0.0.
uint32_t ParseIp(const char* text) {
    if (text == nullptr) return 0;
    unsigned int n[4] = {0, 0, 0, 0};
    const int read = std::sscanf(text, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]);
    if (read < 1) return 0;
    for (unsigned v : n)
        if (v > 255) return 0;
    return MakeIp(static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                  static_cast<int>(n[3]));
}

std::string IpToText(uint32_t address, bool strip) {
    int b[4];
    SplitIp(address, &b[0], &b[1], &b[2], &b[3]);
    int keep = 4;
    if (strip)
        while (keep > 1 && b[keep - 1] == 0) --keep;
    std::string out;
    for (int i = 0; i < keep; ++i) {
        if (i) out.push_back('.');
        out += std::to_string(b[i]);
    }
    return out;
}

// Each part is cut to its low 8 bits, so 256 turns into 0; MakeIp(192, 168, 1, 2) is 0xC0A80102.
uint32_t MakeIp(int a, int b, int c, int d) {
    return (static_cast<uint32_t>(a & 0xff) << 24) | (static_cast<uint32_t>(b & 0xff) << 16) |
           (static_cast<uint32_t>(c & 0xff) << 8) | static_cast<uint32_t>(d & 0xff);
}

// Null out-pointers are skipped, so a caller can ask for single bytes.
void SplitIp(uint32_t address, int* a, int* b, int* c, int* d) {
    if (a) *a = static_cast<int>((address >> 24) & 0xff);
    if (b) *b = static_cast<int>((address >> 16) & 0xff);
    if (c) *c = static_cast<int>((address >> 8) & 0xff);
    if (d) *d = static_cast<int>(address & 0xff);
}

uint32_t ParseShortAddress(const char* text) {
    if (text == nullptr) return 0;
    if (std::strlen(text) > 3) return ParseIp(text);
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
    const int first = text[0] - '0';
    const int second = std::atoi(text + 1);
    return MakeIp(first, second, 0, 0);
}

uint32_t ReadIpFromFile(const char* path, const char* key) {
    if (path == nullptr || key == nullptr || key[0] == '\0') return 0;
    std::ifstream in(platform::native_path(path), std::ios::binary);
    if (!in) return 0;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const size_t keyLength = std::strlen(key);
    for (size_t i = 0; i + keyLength <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, key, keyLength) != 0) continue;
        const size_t start = i + keyLength;
        const size_t end = text.find_first_of("/\\\"'\r\n\t", start);
        return ParseIp(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str());
    }
    return 0;
}

}  // namespace ZRFsys
