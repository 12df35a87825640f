// Fuzz target for the HTTP request parser: any bytes as one connection's input, parsed request
// after request, then the parsed fields read back the way the server and the pages use them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_request.h"

namespace {

class MemorySource : public ZRFhttpByteSource {
  public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    int ReadByte() override { return m_pos < m_size ? m_data[m_pos++] : -1; }
    int ReadBytes(char* out, int length) override {
        int n = 0;
        while (n < length && m_pos < m_size) out[n++] = static_cast<char>(m_data[m_pos++]);
        return n;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

bool Setup() {
    ZRFhttp::SetAppLink(ZRFhttpAppLink{[](char* name, const char* password) {
                                           return std::strcmp(name, "admin") == 0 && password[0] ? 4 : 0;
                                       },
                                       nullptr, nullptr});
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    (void)ready;
    // The log-in guard is process-wide: no input inherits the failures of the ones before.
    ZRFhttpLoginGuard::Instance().Clear();
    MemorySource source(data, size);
    ZRFhttprequest request;
    request.rawCopyEnabled = size % 2 == 0;
    ZRFhttproute route;
    std::snprintf(route.pattern, sizeof(route.pattern), "/log.html");
    route.prefix = true;
    route.length = 9;
    for (int i = 0; i < 8 && request.Read(source); ++i) {
        if (request.rejectStatus) break;
        request.Authenticate();
        volatile size_t sink =
            std::strlen(request.url) + std::strlen(request.method) + std::strlen(request.origin);
        for (int p = 0; p < request.pairCount; ++p)
            sink = sink + std::strlen(request.pairs[p].key) + std::strlen(request.pairs[p].value);
        if (request.multipart) {
            for (int k = 0; k < request.multipartLength; ++k)
                sink = sink + static_cast<unsigned char>(request.multipart[k]);
        }
        request.GetString("mode", "live", true);
        request.GetInt("index", 0);
        ZRFhttp::MatchRoute(request.url, route);
        const std::string encoded = ZRFhttp::UrlEncode(request.url);
        const std::string decoded = ZRFhttp::UrlDecode(encoded);
        if (decoded != request.url) __builtin_trap();
        (void)sink;
    }
    // The codecs on the raw bytes as text.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    char out[128];
    ZRFhttp::DecodeBase64(text.c_str(), out, sizeof(out));
    ZRFhttp::UrlDecode(text);
    return 0;
}
