/*
 * Reads a whole file into one buffer and cuts it in place into lines: each '\n', and a '\r' before
 * it, becomes '\0'. lines holds pointers into bytes, which stay valid until the next Load or Free.
 * Split tokenizes one stored line in place with strtok_r, writing '\0' over its separators.
 */
#include <cstdarg>
#include <cstring>
#include <fstream>

#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

void ZRFtextLines::Free() {
    count = 0;
    lines.clear();
    bytes.clear();
}

void ZRFtextLines::Load(const char* path) {
    Free();
    if (path == nullptr) return;
    std::ifstream in(platform::native_path(path), std::ios::binary | std::ios::ate);
    if (!in) return;
    const std::streamoff size = in.tellg();
    // A file of unknown size or over kMaxFileBytes loads nothing.
    if (size < 0 || static_cast<size_t>(size) > kMaxFileBytes) return;
    bytes.resize(static_cast<size_t>(size) + 1);
    in.seekg(0);
    if (!in.read(bytes.data(), size)) {
        bytes.clear();
        return;
    }
    bytes[static_cast<size_t>(size)] = '\0';
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(size); ++i) {
        if (bytes[i] != '\n') continue;
        bytes[i] = '\0';
        if (i > start && bytes[i - 1] == '\r') bytes[i - 1] = '\0';
        lines.push_back(bytes.data() + start);
        start = i + 1;
    }
    count = static_cast<int>(lines.size());
}

int ZRFtextLines::Split(int index, const char* separators, char** first, ...) {
    if (index < 0 || index >= count || separators == nullptr) return 0;
    char* save = nullptr;
    char* field = strtok_r(lines[static_cast<size_t>(index)], separators, &save);
    int found = 0;
    if (field == nullptr) return 0;
    ++found;
    if (first) *first = field;
    va_list args;
    va_start(args, first);
    // The output pointers must end with a null char**; the count returned includes first.
    while (char** out = va_arg(args, char**)) {
        field = strtok_r(nullptr, separators, &save);
        if (field == nullptr) break;
        *out = field;
        ++found;
    }
    va_end(args);
    return found;
}
