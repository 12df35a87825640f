#include "corelib/io/json_manager.h"

#include <fcntl.h>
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

#include "corelib/filesystem/filesystem.h"
#include "corelib/text/text.h"
#include "platform/os/paths.h"

namespace pt = boost::property_tree;

namespace zr::io {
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

// A temporary file beside the target, of this save's own: two writers of one file never write
// into, or rename away, each other's temporary file, and nothing left at an old name is in the
// way. Its descriptor, or -1 (errno set).
int open_temporary(const std::string& target, std::string& tmp) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tmp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes the whole text to a new file and makes it durable before it replaces the old one.
// The new file gets the old one's permissions (and owner, where allowed). Empty on success,
// else the message of the failed save.
std::string write_file_atomically(const std::string& path, const std::string& text) {
    static const std::string kCannotOpen = "Error: Unable to open the file for writing";
    // As the JSON writer words a stream that failed while it wrote (a full disk, for one).
    static const std::string kWriteError = "Error: <unspecified file>: write error";
    const std::string target = resolve_links(path);
    if (target.empty()) return kCannotOpen;
    std::string tmp;
    const int fd = open_temporary(target, tmp);
    if (fd < 0) return kCannotOpen;
    size_t done = 0;
    bool ok = true;
    struct stat old;
    if (::stat(target.c_str(), &old) == 0) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Best effort: an unprivileged writer cannot hand a file to another owner.
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) ok = false;
    }
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return kWriteError;
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        return "Error: Unable to replace the file: " + std::string(std::strerror(error));
    }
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
    std::ifstream in(platform::native_path(path_));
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
