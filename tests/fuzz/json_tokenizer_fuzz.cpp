// libFuzzer target: the JSON tokenizer with a small and a large token array and in counting
// mode. Every token it reports must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "frameworklib/json/zrf_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    static json_token tokens[128];
    for (unsigned count : {4u, 128u}) {
        json_parser p;
        json_parser_init(&p);
        const int r = json_parse(&p, text, size, tokens, count);
        if (r > static_cast<int>(count)) std::abort();
        for (int i = 0; i < r; ++i) {
            const json_token& t = tokens[i];
            if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end) > size) std::abort();
            json_token_equals(text, &t, "log_id");
        }
    }
    json_parser p;
    json_parser_init(&p);
    json_parse(&p, text, size, nullptr, 0);
    return 0;
}
