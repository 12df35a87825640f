#include "platform/os/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/os/strings.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::map<char, std::string> g_overrides;

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Finds `name` in `dir` without regard to case; returns the name as stored, or `name`.
std::string match_component(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (iequal(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::string drive_root(char letter) {
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_overrides.find(up);
        if (it != g_overrides.end()) return it->second;
    }
    const std::string var = std::string("ZR_DRIVE_") + up;
    if (const char* v = std::getenv(var.c_str()); v && *v) {
        std::string root = v;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        return root;
    }
    return std::string("drives/") + static_cast<char>(std::tolower(static_cast<unsigned char>(up)));
}

void set_drive_root(char letter, std::string root) {
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (root.empty())
        g_overrides.erase(up);
    else
        g_overrides[up] = std::move(root);
}

std::string native_path(std::string_view path) {
    std::string base;
    std::string_view rest = path;
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        base = drive_root(rest[0]);
        rest.remove_prefix(2);
    } else if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
        base = "/";
    }

    std::vector<std::string> parts;
    std::string cur;
    for (char c : rest) {
        if (c == '/' || c == '\\') {
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));

    // A rooted path ("C:\..\x", "\..\x") is resolved on its text, as Windows does: "."
    // goes, ".." removes the part before it and stops at the root, so no path leaves its
    // drive's folder. Relative paths are left to the working directory.
    if (!base.empty()) {
        std::vector<std::string> kept;
        for (auto& part : parts) {
            if (part == ".") continue;
            if (part == "..") {
                if (!kept.empty()) kept.pop_back();
                continue;
            }
            kept.push_back(std::move(part));
        }
        parts = std::move(kept);
    }

    auto append = [](std::string& to, const std::string& comp) {
        if (to.empty())
            to = comp;
        else if (to == "/")
            to += comp;
        else
            to += "/" + comp;
    };

    // The common case, a path that exists as written, takes one look-up; only a path with a
    // part missing or written in another case is resolved part by part.
    std::string out = base;
    for (const auto& part : parts) append(out, part);
    if (out.empty() || !exists(out)) {
        out = base;
        bool still_exists = out.empty() || exists(out);
        for (const auto& part : parts) {
            std::string comp = part;
            // The path as far as here exists when the part was found as written.
            bool found = false;
            if (still_exists && part != "." && part != "..") {
                std::string candidate = out;
                append(candidate, comp);
                found = exists(candidate);
                if (!found) comp = match_component(out, part);
            }
            append(out, comp);
            if (still_exists && !found) still_exists = exists(out);
        }
    }
    if (out.empty()) out = ".";
    // Keep a trailing separator the caller wrote ("C:\Updates\").
    if (!path.empty() && (path.back() == '/' || path.back() == '\\') && out.back() != '/') out += '/';
    return out;
}

}  // namespace platform
