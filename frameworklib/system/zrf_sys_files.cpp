// File lists, paths and text conversions.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <stdexcept>

#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace {

// Both '/' and '\\' count as separators, so Windows-style paths are accepted.
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}
bool IsSeparatorW(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// A path is absolute when it starts with a separator or with a drive letter such as "C:".
bool IsAbsolute(std::string_view p) {
    if (!p.empty() && IsSeparator(p[0])) return true;
    return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// The error_code overload does not throw; on failure the result is an empty string.
std::string CurrentDirectory() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

// Windows patterns: "*.*" matches every name, also one without a dot.
std::string LinuxPattern(std::string_view pattern) {
    // Only the exact pattern "*.*" is rewritten. "*.txt" passes unchanged to fnmatch.
    if (pattern == "*.*") return "*";
    return std::string(pattern);
}

void ListOne(std::string_view pattern, std::vector<ZRFfileInfo>& out) {
    size_t cut = std::string_view::npos;
    for (size_t i = pattern.size(); i-- > 0;) {
        if (IsSeparator(pattern[i])) {
            cut = i;
            break;
        }
    }
    const std::string folder =
        cut == std::string_view::npos ? std::string(".") : std::string(pattern.substr(0, cut + 1));
    const std::string namePattern =
        LinuxPattern(cut == std::string_view::npos ? pattern : pattern.substr(cut + 1));
    const std::string native = platform::native_path(folder);
    DIR* dir = opendir(native.empty() ? "." : native.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        // Names starting with '.' are skipped, and so are directories and entries stat cannot
        // read. Matching ignores case.
        if (e->d_name[0] == '.') continue;
        if (fnmatch(namePattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
        struct stat st {};
        const std::string full = native + (native.empty() || native.back() == '/' ? "" : "/") + e->d_name;
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // Capacity grows in steps of 50 entries.
        if (out.size() == out.capacity()) out.reserve(out.size() + 50);
        ZRFfileInfo info{};
        std::snprintf(info.name, sizeof info.name, "%s", e->d_name);
        info.size = static_cast<int64_t>(st.st_size);
        info.time = static_cast<int32_t>(st.st_mtime);
        out.push_back(info);
    }
    closedir(dir);
}

// The walk is depth-first. Each folder's entries are sorted by name bytes, with files and
// subfolders mixed, and a subfolder's files are appended where its name falls.
void Recurse(const std::wstring& folder, std::vector<std::wstring>& out) {
    const std::string native = platform::native_path(ZRFsys::WideToUtf8(folder));
    std::vector<std::pair<std::string, bool>> entries;
    DIR* dir = opendir(native.empty() ? "." : native.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        const std::string full = native + "/" + e->d_name;
        if (stat(full.c_str(), &st) != 0) continue;
        entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
    }
    closedir(dir);
    // Directory order is arbitrary on Linux; name order keeps the walk stable.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDir] : entries) {
        std::wstring path;
        try {
            path = ZRFsys::JoinPath(std::wstring_view(folder), std::wstring_view(ZRFsys::Utf8ToWide(name)));
        } catch (const std::domain_error&) {
            continue;  // a name that is not UTF-8 cannot be handed on
        }
        if (isDir)
            Recurse(path, out);
        else
            out.push_back(std::move(path));
    }
}

// If either side is empty the other is returned as it is. A backslash is added only when neither
// side has a separator at the join: "a" + "b" gives "a\\b", but "a/" + "b" gives "a/b".
template <class S, class V>
S Join(V a, V b, bool (*sep)(typename S::value_type)) {
    if (a.empty()) return S(b);
    if (b.empty()) return S(a);
    S result(a);
    if (!sep(a.back()) && !sep(b.front())) result.push_back(static_cast<typename S::value_type>('\\'));
    result.append(b);
    return result;
}

[[noreturn]] void InvalidUnicode() {
    throw std::domain_error("found invalid unicode in a string");
}

}  // namespace

namespace ZRFsys {

// Patterns are separated by '|', and the list is cut to 1023 characters. Empty pieces such as
// "a||b" are skipped, and duplicates from overlapping patterns are kept. stable_sort keeps the
// pattern order for entries that compare equal.
std::vector<ZRFfileInfo> ListFiles(const char* patterns, int* count, Comparator comparator) {
    std::vector<ZRFfileInfo> out;
    std::string list(patterns ? patterns : "");
    if (list.size() > kPatternListMax) list.resize(kPatternListMax);
    size_t start = 0;
    while (start <= list.size()) {
        size_t bar = list.find('|', start);
        if (bar == std::string::npos) bar = list.size();
        if (bar > start) ListOne(std::string_view(list).substr(start, bar - start), out);
        start = bar + 1;
    }
    if (comparator) {
        std::stable_sort(out.begin(), out.end(), [comparator](const ZRFfileInfo& a, const ZRFfileInfo& b) {
            return comparator(&a, &b) < 0;
        });
    }
    if (count) *count = static_cast<int>(out.size());
    return out;
}

int CompareByName(const ZRFfileInfo* a, const ZRFfileInfo* b) {
    return std::strcmp(a->name, b->name);
}
int CompareByNameDesc(const ZRFfileInfo* a, const ZRFfileInfo* b) {
    return CompareByName(b, a);
}
int CompareByTime(const ZRFfileInfo* a, const ZRFfileInfo* b) {
    // Gives -1, 0 or 1 by comparing the values, so no subtraction can overflow.
    return (a->time > b->time) - (a->time < b->time);
}
int CompareByTimeDesc(const ZRFfileInfo* a, const ZRFfileInfo* b) {
    return CompareByTime(b, a);
}
// Whole sizes: files above 4 GiB sort by their real size.
int CompareBySize(const ZRFfileInfo* a, const ZRFfileInfo* b) {
    return (a->size > b->size) - (a->size < b->size);
}
int CompareBySizeDesc(const ZRFfileInfo* a, const ZRFfileInfo* b) {
    return CompareBySize(b, a);
}

std::vector<std::wstring> ListFilesRecursive(const std::wstring& folder) {
    std::vector<std::wstring> out;
    Recurse(folder, out);
    return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    return Join<std::string, std::string_view>(a, b, [](char c) { return IsSeparator(c); });
}

std::wstring JoinPath(std::wstring_view a, std::wstring_view b) {
    return Join<std::wstring, std::wstring_view>(a, b, [](wchar_t c) { return IsSeparatorW(c); });
}

std::string AbsolutePath(const std::string& path) {
    // A relative "data" with current folder "/opt/app" becomes "/opt/app/data". An empty path
    // gives the current folder itself.
    if (IsAbsolute(path)) return path;
    std::string cwd = CurrentDirectory();
    if (path.empty()) return cwd;
    if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
    return cwd + path;
}

std::wstring AbsolutePath(const std::wstring& path) {
    return Utf8ToWide(AbsolutePath(WideToUtf8(path)));
}

const char* LastSeparator(const char* path) {
    if (path == nullptr) return nullptr;
    // A backslash anywhere is preferred over a slash: for "a/b\\c/d" this returns the backslash.
    const char* p = std::strrchr(path, '\\');
    return p ? p : std::strrchr(path, '/');
}

bool EnsureFolder(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    const std::string native = platform::native_path(path);
    std::error_code ec;
    // An existing path of any kind counts as success. Creation errors go to ec, and the final
    // exists check decides the result.
    if (std::filesystem::exists(native, ec)) return true;
    std::filesystem::create_directories(native, ec);
    return std::filesystem::exists(native, ec);
}

// The lead byte decides how many continuation bytes follow. For example, C3 A9 gives 0xE9.
// Truncated sequences, bad continuation bytes, overlong forms, surrogates and values above
// 0x10FFFF all throw std::domain_error.
std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        int extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            extra = 1;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            extra = 2;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            InvalidUnicode();
        }
        // The last continuation byte sits at i + extra, so it must lie before the end of the text.
        if (extra > 0 && i + extra >= text.size()) InvalidUnicode();
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) InvalidUnicode();
            cp = (cp << 6) | (d & 0x3f);
        }
        // kMin[extra] is the smallest code point that needs that many bytes, so C0 80 (0 encoded
        // in two bytes) throws.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) InvalidUnicode();
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const uint32_t cp = static_cast<uint32_t>(w);
        // The same range rules apply as in Utf8ToWide, so a lone surrogate throws instead of being
        // encoded.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) InvalidUnicode();
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

const wchar_t* ToWide(const char* text, wchar_t* buffer) {
    // One buffer per thread: the Windows form shared one static buffer between all threads.
    thread_local wchar_t own[128];
    wchar_t* out = buffer ? buffer : own;
    std::mbstate_t state{};
    const char* src = text ? text : "";
    // Converts with the current locale, writing at most 127 characters plus the terminator. A
    // conversion error gives an empty string. The per-thread buffer is overwritten by the next
    // call on the same thread that passes no buffer.
    const size_t n = std::mbsrtowcs(out, &src, 127, &state);
    out[n == static_cast<size_t>(-1) ? 0 : std::min<size_t>(n, 127)] = L'\0';
    return out;
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures the length, on a copy, because vsnprintf consumes the va_list
    // it is given.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A result of zero or less, which covers empty output and errors, gives an empty string.
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    va_end(args);
    return out;
}

}  // namespace ZRFsys
