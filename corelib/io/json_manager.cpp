#include "corelib/io/json_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "corelib/filesystem/filesystem.h"
#include "corelib/text/text.h"
#include "platform/os/paths.h"

namespace pt = boost::property_tree;

namespace zr::io {

namespace detail {
void (*json_before_rename)(const std::string& temporary) = nullptr;
}

namespace {

// Symbolic links a path may pass through before it names a file (as the kernel allows).
constexpr int kMaxLinkDepth = 40;

// The file a path names: a symbolic link is followed to its target (which need not exist yet),
// so that replacing the file keeps the link. Empty when the links loop.
std::string resolve_links(std::string path) {
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return {};
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target.front() != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        }
        path = target;
    }
    return {};
}

// Attempts at a free temporary name before a save gives up.
constexpr int kTempNameAttempts = 100;

// Temporary files are named "<file>.tmp.<pid>.<n>". Their writer holds an exclusive lock on
// its file until it has renamed it, and the lock goes with the process: a temporary file that
// can be locked by another belongs to no save any more (its writer was killed) and is removed.
std::string temporary_prefix(const std::string& target) {
    return target + ".tmp.";
}

// True when `path` still names the file open on `fd`.
bool names_file(const std::string& path, int fd) {
    struct stat named, open;
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// Removes the temporary files of the target that earlier, killed saves left behind.
void remove_stale_temporaries(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix =
        temporary_prefix(slash == std::string::npos ? target : target.substr(slash + 1));
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            candidates.push_back(slash == std::string::npos ? std::string(entry->d_name)
                                                            : folder + entry->d_name);
    ::closedir(dir);
    for (const std::string& name : candidates) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // Locked: a save is writing it. Unlocked but renamed meanwhile: not ours to remove.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            names_file(name, fd))
            ::unlink(name.c_str());
        ::close(fd);
    }
}

// A temporary file beside the target, of this save's own, locked: two writers of one file never
// write into, or rename away, each other's temporary file, and nothing left at an old name is in
// the way. Its descriptor, or -1 (errno set).
int open_temporary(const std::string& target, std::string& tmp) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tmp = temporary_prefix(target) + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // A clean-up that took the file between its creation and the lock removed it: take another.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (names_file(tmp, fd)) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

const std::string kCannotOpen = "Error: Unable to open the file for writing";
// As the JSON writer words a stream that failed while it wrote (a full disk, for one).
const std::string kWriteError = "Error: <unspecified file>: write error";

// A file that may be written in a folder that may not: no temporary file can stand beside it,
// so it is rewritten where it is (under a lock, so two such saves do not mix their texts).
std::string write_file_in_place(const std::string& target, const std::string& text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return kCannotOpen;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ok = ::ftruncate(fd, 0) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    return ok ? std::string() : kWriteError;
}

// Writes the whole text to a new file and makes it durable before it replaces the old one.
// The new file gets the old one's permissions (and owner, where allowed). Empty on success,
// else the message of the failed save.
std::string write_file_atomically(const std::string& path, const std::string& text) {
    const std::string target = resolve_links(path);
    if (target.empty()) return kCannotOpen;
    remove_stale_temporaries(target);
    std::string tmp;
    const int fd = open_temporary(target, tmp);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return write_file_in_place(target, text);
        return kCannotOpen;
    }
    bool ok = true;
    struct stat old;
    if (::stat(target.c_str(), &old) == 0) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Best effort: an unprivileged writer cannot hand a file to another owner.
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) ok = false;
    }
    ok = ok && write_all(fd, text);
    if (ok && ::fsync(fd) != 0) ok = false;
    if (ok && detail::json_before_rename) detail::json_before_rename(tmp);
    if (!ok) {
        ::unlink(tmp.c_str());
        ::close(fd);
        return kWriteError;
    }
    // Renamed while still locked, so no clean-up takes it for a left-over.
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        ::close(fd);
        return "Error: Unable to replace the file: " + std::string(std::strerror(error));
    }
    if (::close(fd) != 0) return kWriteError;
    return {};
}

}  // namespace

JsonManager::JsonManager(const pt::ptree& tree) : tree_(tree) {}

JsonManager::JsonManager(const pt::ptree& defaults, const std::string& path) : tree_(defaults), path_(path) {
    const filesystem::path p(text::encoded_to_wide(path_.c_str(), text::Encoding::ANSI, -1));
    const Result<bool> r = filesystem::exists(p) ? load() : save();
    if (r.status != 0) throw std::runtime_error(r.message());
}

JsonManager::JsonManager(const std::string& path) : path_(path) {
    const Result<bool> r = load();
    if (r.status != 0) throw std::runtime_error(r.message());
}

Result<bool> JsonManager::load() {
    const std::string native = platform::native_path(path_);
    if (const std::string target = resolve_links(native); !target.empty()) remove_stale_temporaries(target);
    std::ifstream in(native);
    if (!in) return Result<bool>::failure(false, "Error: Unable to open the file for reading");
    try {
        std::stringstream content;
        content << in.rdbuf();
        in.close();
        // Parsed aside: after a syntax error the tree keeps what it held, so a later save writes
        // the settings back rather than an empty file over the one the user may still mend.
        pt::ptree parsed;
        pt::read_json(content, parsed);
        tree_.swap(parsed);
        return Result<bool>::success(true);
    } catch (const pt::json_parser_error& e) {
        // Read from memory, the parser names no file: the line is what tells the user where.
        return Result<bool>::failure(false, "Error: line " + std::to_string(e.line()) + ": " + e.message());
    } catch (const std::exception& e) {
        return Result<bool>::failure(false, std::string("Error: ") + e.what());
    }
}

Result<bool> JsonManager::save() {
    std::ostringstream out;
    try {
        pt::write_json(out, tree_, true);
    } catch (const std::exception& e) {
        return Result<bool>::failure(false, std::string("Error: ") + e.what());
    }
    const std::string failed = write_file_atomically(platform::native_path(path_), out.str());
    if (!failed.empty()) return Result<bool>::failure(false, failed);
    return Result<bool>::success(true);
}

Result<std::string> JsonManager::toString() {
    std::ostringstream out;
    try {
        pt::write_json(out, tree_, true);
    } catch (const pt::json_parser_error&) {
        return Result<std::string>::failure({}, "Error: Unable to convert the file to string");
    }
    return Result<std::string>::success(json_unquote(out.str()));
}

Result<std::string> JsonManager::getValue(const std::string& key) {
    try {
        return Result<std::string>::success(tree_.get<std::string>(key));
    } catch (const pt::ptree_error& e) {
        return Result<std::string>::failure({},
                                            "Error while getting value for key '" + key + "': " + e.what());
    }
}

Result<std::vector<std::string>> JsonManager::getValues(const std::string& key) {
    try {
        std::vector<std::string> values;
        for (const auto& child : tree_.get_child(key)) values.push_back(child.second.data());
        return Result<std::vector<std::string>>::success(std::move(values));
    } catch (const pt::ptree_error& e) {
        return Result<std::vector<std::string>>::failure(
            {}, "Error while getting values for key '" + key + "': " + e.what());
    }
}

std::string json_unquote(const std::string& text) {
    static const std::regex literal("\"(true|false|null|\\d+(\\.\\d+)?)\"");
    static const std::regex escaped_quote("\\\\\"");
    return std::regex_replace(std::regex_replace(text, literal, "$1"), escaped_quote, "");
}

}  // namespace zr::io
