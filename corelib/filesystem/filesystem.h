// File-system helpers that never throw: every failure is a neutral result (false, an empty path,
// unknown sizes).
//
// Paths may be written the Windows way ("D:\Varnolt\data"): each helper maps its arguments
// through platform::native_path before touching the file system; Linux paths pass unchanged.
#pragma once

#include <boost/filesystem.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>

#include "corelib/memory/allocator.h"

namespace zr::filesystem {

using path = boost::filesystem::path;
using copy_options = boost::filesystem::copy_options;

struct SpaceInfo {
    static constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();
    uint64_t capacity = unknown;
    uint64_t free = unknown;
    uint64_t available = unknown;
    uint64_t used = unknown;  // capacity - free, when both are known
};

using PathList = std::list<path, memory::StdAllocator<path, memory::SysAllocator<path>>>;
using PathFilter = std::function<bool(const path&)>;
using PathVisitor = std::function<bool(const path&)>;

// The Linux path for a (possibly Windows-style) path.
path native(const path& p);

bool exists(const path& p);
bool is_directory(const path& p);
bool is_regular_file(const path& p);
bool copy_file(const path& from, const path& to, const copy_options& options);
bool create_directories(const path& p);  // false when nothing was created
bool remove(const path& p);              // false when nothing was there
bool remove_all(const path& p);
bool rename(const path& from, const path& to);
path current_path();
bool current_path(const path& p);
bool create_directory_tree(const path& p);
SpaceInfo space(const path& p);
// True when candidate is parent or lies below it, comparing whole path components.
bool is_subpath(const path& parent, const path& candidate);
// Entries under root (full paths, parents before their contents); the filter chooses what is
// listed, never what is entered.
bool list_directory(const path& root, PathList& out, const PathFilter& filter, bool recursive);
// Calls visitor for each entry passing the filter; a visitor returning false stops the walk.
bool walk_directory(const path& root, const PathVisitor& visitor, const PathFilter& filter, bool recursive);

class ScopedCurrentPath {
  public:
    ScopedCurrentPath();
    ~ScopedCurrentPath();
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

  private:
    path saved_;
};

}  // namespace zr::filesystem
