// Text codecs of the HTTP server and its pages: base64 for Basic credentials, url coding.
#include <cstring>
#include <string>

#include "frameworklib/http/zrf_http.h"

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // anything else, '=' included, counts as 0
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

// Basic credentials use the standard alphabet; every complete group of four characters gives
// three bytes and an incomplete last group is dropped.
int ZRFhttp::DecodeBase64(const char* text, char* out, int outSize) {
    if (!out || outSize <= 0) return 0;
    out[0] = 0;
    if (!text) return 0;
    const size_t n = std::strlen(text);
    int written = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        if (written + 3 >= outSize) break;  // keeps room for the terminating zero
        const uint32_t v = (static_cast<uint32_t>(Base64Value(text[i])) << 18) |
                           (static_cast<uint32_t>(Base64Value(text[i + 1])) << 12) |
                           (static_cast<uint32_t>(Base64Value(text[i + 2])) << 6) |
                           static_cast<uint32_t>(Base64Value(text[i + 3]));
        out[written++] = static_cast<char>(v >> 16);
        out[written++] = static_cast<char>(v >> 8);
        out[written++] = static_cast<char>(v);
        out[written] = 0;
    }
    return written;
}

void ZRFhttp::UrlDecode(const char* text, char* out) {
    if (!out) return;
    if (!text) {
        out[0] = 0;
        return;
    }
    // Decoding never lengthens the text, so out may be text itself.
    const char* p = text;
    char* o = out;
    while (*p) {
        if (*p == '+') {
            *o++ = ' ';
            ++p;
        } else if (*p == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
            *o++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
            p += 3;
        } else {
            *o++ = *p++;
        }
    }
    *o = 0;
}

std::string ZRFhttp::UrlDecode(std::string_view text) {
    std::string s(text);
    UrlDecode(s.data(), s.data());
    s.resize(std::strlen(s.c_str()));
    return s;
}

std::string ZRFhttp::UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (Unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}
