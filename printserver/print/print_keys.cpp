#include "printserver/print/print_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "corelib/io/json_manager.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/job_store_env.h"

namespace {

// The controller's factory keys; a site sets its own in the key file.
constexpr std::string_view kDefaultHandshake = "VarnoltHandshakeKey-22";
constexpr std::string_view kDefaultPassThrough = "VarnoltPassThruKey--22";
static_assert(kDefaultHandshake.size() == PrintKeys::kKeySize);
static_assert(kDefaultPassThrough.size() == PrintKeys::kKeySize);

PrintKeys::Key ToKey(std::string_view text) {
    PrintKeys::Key k{};
    for (std::size_t i = 0; i < k.size() && i < text.size(); ++i) k[i] = static_cast<uint8_t>(text[i]);
    return k;
}

std::mutex g_mutex;
PrintKeys::Key g_handshake = ToKey(kDefaultHandshake);
PrintKeys::Key g_passThrough = ToKey(kDefaultPassThrough);
std::string g_problem;  // why the key file last read could not be used; empty when it could

// The JSON manager writes "<path>.tmp" and renames it over the file, and the rename keeps the
// temporary file's mode: make that file 0600 first, so the keys are never readable by others,
// not even for a moment.
void PrepareTemporary(const std::string& nativePath) {
    const std::string tmp = nativePath + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

}  // namespace

bool PrintKeys::Load(const std::string& path) {
    const std::string native = platform::native_path(path);
    SetProblem({});
    // A file that is there but cannot be used is left exactly as it is: never replaced by the
    // defaults, never made 0600 (a folder of that name would be closed to its owner).
    struct stat st {};
    const bool present = ::lstat(native.c_str(), &st) == 0 || errno != ENOENT;
    if (present) {
        std::string problem;
        if (::stat(native.c_str(), &st) != 0)
            problem = std::string("cannot be read: ") + std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            problem = S_ISDIR(st.st_mode) ? "is a folder, not the key file" : "is not a regular file";
        else if (::access(native.c_str(), R_OK) != 0)
            problem = std::string("cannot be read: ") + std::strerror(errno);
        if (!problem.empty()) {
            JobStoreEnv::Log("Keys: %s %s", path.c_str(), problem.c_str());
            SetProblem(problem);
            return false;
        }
    }
    boost::property_tree::ptree defaults;
    defaults.put(kHandshakeItem, std::string(kDefaultHandshake));
    defaults.put(kPassThroughItem, std::string(kDefaultPassThrough));
    if (!present) PrepareTemporary(native);
    std::string handshake, passThrough;
    std::string problem;
    try {
        zr::io::JsonManager file(defaults, path);
        const auto item = [&](const char* name, std::string* into) {
            const auto value = file.tree().get_optional<std::string>(name);
            if (!value) {
                if (problem.empty()) problem = std::string("has no \"") + name + "\"";
                return;
            }
            *into = *value;
            if (into->size() != kKeySize && problem.empty())
                problem = std::string("holds a \"") + name + "\" of " + std::to_string(into->size()) +
                          " bytes, where a key has " + std::to_string(kKeySize);
        };
        item(kHandshakeItem, &handshake);
        item(kPassThroughItem, &passThrough);
    } catch (const std::exception& e) {
        std::string why = e.what();
        if (why.rfind("Error: ", 0) == 0) why.erase(0, 7);
        problem = "is not a readable key file (" + why + ")";
    }
    if (!present) {
        ::unlink((native + ".tmp").c_str());
        ::chmod(native.c_str(), 0600);
    } else if (problem.empty()) {
        ::chmod(native.c_str(), 0600);
    }
    if (!problem.empty()) {
        JobStoreEnv::Log("Keys: %s %s", path.c_str(), problem.c_str());  // never the key itself
        SetProblem(problem);
        return false;
    }

    std::lock_guard<std::mutex> lock(g_mutex);
    g_handshake = ToKey(handshake);
    g_passThrough = ToKey(passThrough);
    return true;
}

std::string PrintKeys::Problem() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_problem;
}

void PrintKeys::SetProblem(const std::string& problem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_problem = problem;
}

PrintKeys::Key PrintKeys::HandshakeKey() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_handshake;
}

PrintKeys::Key PrintKeys::PassThroughKey() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_passThrough;
}

bool PrintKeys::UsingDefaults() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_handshake == ToKey(kDefaultHandshake) || g_passThrough == ToKey(kDefaultPassThrough);
}

PrintKeys::Key PrintKeys::DefaultHandshakeKey() {
    return ToKey(kDefaultHandshake);
}
PrintKeys::Key PrintKeys::DefaultPassThroughKey() {
    return ToKey(kDefaultPassThrough);
}

void PrintKeys::ResetToDefaults() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handshake = ToKey(kDefaultHandshake);
    g_passThrough = ToKey(kDefaultPassThrough);
    g_problem.clear();
}
