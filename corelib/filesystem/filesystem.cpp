/*
 * Wraps boost::filesystem calls so each catches exceptions and returns a neutral value, mapping
 * every path argument through native first. Listing and visiting share one recursive walker that
 * stops at the first false from its callback and, when recursive, enters each subdirectory
 * whatever the filter says. Subpath checks compare normalised component lists, splitting a
 * drive-letter path by its own text and completing any other path against the working directory.
 */
#include "corelib/filesystem/filesystem.h"

#include <exception>

#include "platform/os/paths.h"

namespace fs = boost::filesystem;

namespace zr::filesystem {
namespace {

// Components of an absolute, lexically normal path, without the empty or "." tail that a
// trailing separator leaves.
std::vector<std::string> components(const path& p) {
    std::vector<std::string> parts;
    // lexically_normal folds "." and resolves ".." by text alone, without asking the file system.
    for (const auto& c : p.lexically_normal()) parts.push_back(c.string());
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    return parts;
}

// Components of a path as its text gives them, for comparing texts: a drive path ("C:\x",
// either separator) keeps its drive and never climbs above it; any other path is completed
// against the working directory. Case is kept: no drive-map folding, no file-system lookup.
std::vector<std::string> given_components(const path& p) {
    const std::string text = p.string();
    // A second character ':' marks a drive path; e.g. "C:\a\..\..\b" gives ["C:", "b"]: the first
    // ".." removes "a" and the second stops at the drive.
    if (text.size() >= 2 && text[1] == ':') {
        std::vector<std::string> parts{text.substr(0, 2)};
        size_t start = 2;
        // The <= lets the last part, which has no separator after it, be read; the empty part
        // after a trailing separator is dropped.
        while (start <= text.size()) {
            size_t end = text.find_first_of("\\/", start);
            if (end == std::string::npos) end = text.size();
            const std::string part = text.substr(start, end - start);
            if (part == "..") {
                if (parts.size() > 1) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
        return parts;
    }
    return components(fs::absolute(p));
}

template <typename Fn>
bool walk(const path& root, const path& rel, const PathFilter& filter, bool recursive, Fn&& on_entry) {
    const path full = rel.empty() ? root : root / rel;
    const fs::file_type type = fs::status(full).type();
    // A missing root makes the walk fail rather than yield an empty list.
    if (type == fs::status_error || type == fs::file_not_found) return false;
    for (fs::directory_iterator it(full), end; it != end; ++it) {
        // Entries stay relative to root while descending and are joined to it for the callback, so
        // every reported path starts with the given root.
        const path entry_rel = rel / it->path().filename();
        const path entry_path = root / entry_rel;
        if (!filter || filter(entry_path)) {
            if (!on_entry(entry_path)) return false;
        }
        // Recursion is decided apart from the filter, so a directory left out of the list is still
        // entered.
        if (recursive && fs::is_directory(it->status())) {
            if (!walk(root, entry_rel, filter, recursive, on_entry)) return false;
        }
    }
    return true;
}

}  // namespace

path native(const path& p) {
    // An empty path is not handed to native_path.
    if (p.empty()) return p;
    return path(platform::native_path(p.string()));
}

bool exists(const path& p) {
    try {
        const fs::file_type type = fs::status(native(p)).type();
        return type != fs::status_error && type != fs::file_not_found;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_directory(const path& p) {
    try {
        return fs::status(native(p)).type() == fs::directory_file;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_regular_file(const path& p) {
    try {
        return fs::status(native(p)).type() == fs::regular_file;
    } catch (const std::exception&) {
        return false;
    }
}

bool copy_file(const path& from, const path& to, const copy_options& options) {
    try {
        fs::copy_file(native(from), native(to), options);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool create_directories(const path& p) {
    try {
        return fs::create_directories(native(p));
    } catch (const std::exception&) {
        return false;
    }
}

bool remove(const path& p) {
    try {
        return fs::remove(native(p));
    } catch (const std::exception&) {
        return false;
    }
}

bool remove_all(const path& p) {
    try {
        fs::remove_all(native(p));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool rename(const path& from, const path& to) {
    try {
        fs::rename(native(from), native(to));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

path current_path() {
    try {
        return fs::current_path();
    } catch (const std::exception&) {
        return {};
    }
}

bool current_path(const path& p) {
    try {
        fs::current_path(native(p));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool create_directory_tree(const path& p) {
    PathList levels;
    try {
        // Levels are collected leaf first and pushed to the front, so "/a/b" yields "/", "/a",
        // "/a/b", created from the root down.
        path level = native(p);
        while (!level.empty()) {
            levels.push_front(path(level.string()));
            level = level.parent_path();
        }
    } catch (const std::exception&) {
        return false;
    }
    for (const path& level : levels) {
        // Existing directories are skipped because create_directories returns false when it
        // creates nothing, which would fail the whole tree.
        if (filesystem::exists(level) && filesystem::is_directory(level)) continue;
        if (!filesystem::create_directories(level)) return false;
    }
    return true;
}

SpaceInfo space(const path& p) {
    SpaceInfo info;
    try {
        boost::system::error_code ec;
        const fs::space_info si = fs::space(native(p), ec);
        // On error every field stays unknown.
        if (ec) return info;
        info.capacity = si.capacity;
        info.free = si.free;
        info.available = si.available;
        // used is derived only from known values; e.g. capacity 100 and free 30 give 70.
        if (info.capacity != SpaceInfo::unknown && info.free != SpaceInfo::unknown)
            info.used = info.capacity - info.free;
    } catch (const std::exception&) {
    }
    return info;
}

bool is_subpath(const path& parent, const path& candidate) {
    try {
        // Whole components: "C:\database" is not inside "C:\data"; ".." is resolved first so a
        // candidate cannot climb out of the parent and still be judged inside it. The texts are
        // compared as given, case included ("C:\Data" does not hold "C:\data\x").
        const auto a = given_components(parent);
        const auto b = given_components(candidate);
        if (a.size() > b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        // Equal component lists count as inside, so a path is a subpath of itself.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool list_directory(const path& root, PathList& out, const PathFilter& filter, bool recursive) {
    // Emptied first, so after a failure out holds only the entries gathered before it.
    out.clear();
    try {
        return walk(native(root), path(), filter, recursive, [&](const path& entry) {
            out.push_back(entry);
            return true;
        });
    } catch (const std::exception&) {
        return false;
    }
}

bool walk_directory(const path& root, const PathVisitor& visitor, const PathFilter& filter, bool recursive) {
    // An empty visitor is refused before anything is read.
    if (!visitor) return false;
    try {
        return walk(native(root), path(), filter, recursive, visitor);
    } catch (const std::exception&) {
        return false;
    }
}

// Records the working directory at construction; the destructor restores it and ignores whether
// that succeeds.
ScopedCurrentPath::ScopedCurrentPath() : saved_(filesystem::current_path()) {}

ScopedCurrentPath::~ScopedCurrentPath() {
    filesystem::current_path(saved_);
}

}  // namespace zr::filesystem
