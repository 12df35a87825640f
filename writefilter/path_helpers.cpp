#include "writefilter/path_helpers.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "corelib/text/text.h"
#include "platform/os/paths.h"
#include "writefilter/write_filter_exception.h"

namespace fs = std::filesystem;

namespace zr::writefilter {
namespace {

bool is_separator(wchar_t c) {
    return c == L'\\';
}

bool has_drive(const std::wstring& p) {
    return p.size() >= 2 && p[1] == L':';
}

bool is_unc(const std::wstring& p) {
    return p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\';
}

// A relative path in the Windows sense: neither "\..." nor "X:...".
bool is_relative(const std::wstring& p) {
    return !(p.empty() ? false : p[0] == L'\\') && !has_drive(p);
}

// Position of the first character after the root, or npos when there is no root: "X:\" -> 3,
// "\\server\share\" -> after it, "\" (a Linux path outside the drives) -> 1.
size_t skip_root(const std::wstring& p) {
    if (is_unc(p)) {
        const size_t server_end = p.find(L'\\', 2);
        if (server_end == std::wstring::npos) return std::wstring::npos;
        const size_t share_end = p.find(L'\\', server_end + 1);
        if (share_end == std::wstring::npos) return std::wstring::npos;
        return share_end + 1;
    }
    if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return 3;
    if (!p.empty() && p[0] == L'\\') return 1;
    return std::wstring::npos;
}

// Collapses "." and ".." after the root; ".." never climbs above the root.
std::wstring canonical_form(const std::wstring& p) {
    const size_t root = skip_root(p);
    if (root == std::wstring::npos) return p;
    std::vector<std::wstring> parts;
    size_t start = root;
    while (start <= p.size()) {
        size_t end = p.find(L'\\', start);
        if (end == std::wstring::npos) end = p.size();
        std::wstring part = p.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::wstring out = p.substr(0, root);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += L'\\';
        out += parts[i];
    }
    return out;
}

std::wstring combine(const std::wstring& dir, const std::wstring& file) {
    std::wstring joined = dir;
    if (!joined.empty() && !is_separator(joined.back())) joined += L'\\';
    joined += file;
    return canonical_form(joined);
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) abs = fs::absolute(p, ec).lexically_normal();
    return abs;
}

// `child` lies in `root` (component-wise); the part below the root goes to `rest`.
bool inside(const fs::path& child, const fs::path& root, fs::path& rest) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // trailing separator of the root
        if (c == child.end() || *c != *r) return false;
    }
    rest.clear();
    for (; c != child.end(); ++c) rest /= *c;
    return true;
}

std::wstring backslashed(std::wstring text) {
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text;
}

std::string native_of_rooted(const std::wstring& p) {
    std::wstring slashed = p;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    return text::wide_to_utf8(slashed);
}

}  // namespace

std::wstring windows_form(const std::string& nativePath) {
    const fs::path abs = resolved(nativePath);
    // The drive whose folder holds the path; the deepest one when folders nest.
    char best = 0;
    size_t bestDepth = 0;
    fs::path bestRest;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const fs::path root = resolved(platform::drive_root(letter));
        fs::path rest;
        const size_t depth = static_cast<size_t>(std::distance(root.begin(), root.end()));
        if (inside(abs, root, rest) && depth > bestDepth) {
            best = letter;
            bestDepth = depth;
            bestRest = rest;
        }
    }
    if (best) {
        std::wstring out;
        out += static_cast<wchar_t>(best);
        out += L":\\";
        out += backslashed(text::utf8_to_wide(bestRest.generic_string()));
        return out;
    }
    // Outside every drive folder (the program's working directory, for one): the file lies on
    // the system volume, named by its absolute path.
    return L"C:" + backslashed(text::utf8_to_wide(abs.generic_string()));
}

std::wstring make_absolute(const std::wstring& path) {
    std::wstring p = backslashed(path);
    if (is_relative(p)) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) throw WriteFilterException("cannot read the current directory", WriteFilterException::kError);
        p = combine(windows_form(cwd.string()), p);
    } else if (!p.empty() && p[0] == L'\\' && !is_unc(p)) {
        // A Linux path: the drive whose folder holds it, else the system volume.
        p = windows_form(native_of_rooted(p));
    } else {
        // "X:\..\y" and "\\server\share\..\y" stay on their volume.
        p = canonical_form(p);
    }
    if (p.size() > kMaxPathChars)
        throw WriteFilterException("path too long ('" + to_utf8(p) + "')", WriteFilterException::kError);
    return p;
}

std::pair<std::wstring, std::wstring> split_path(const std::wstring& path) {
    const size_t n = skip_root(path);
    if (n == std::wstring::npos)
        throw WriteFilterException("PathSkipRoot failed on path '" + to_utf8(path) + "'",
                                   WriteFilterException::kError);
    return {path.substr(0, n - 1), path.substr(n - 1)};
}

std::string to_utf8(const std::wstring& text) {
    return text::wide_to_utf8(text);
}

}  // namespace zr::writefilter
