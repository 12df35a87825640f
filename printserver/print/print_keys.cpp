#include "printserver/print/print_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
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
    boost::property_tree::ptree defaults;
    defaults.put(kHandshakeItem, std::string(kDefaultHandshake));
    defaults.put(kPassThroughItem, std::string(kDefaultPassThrough));
    PrepareTemporary(native);
    std::string handshake, passThrough;
    bool ok = true;
    try {
        zr::io::JsonManager file(defaults, path);
        handshake = file.tree().get<std::string>(kHandshakeItem, std::string(kDefaultHandshake));
        passThrough = file.tree().get<std::string>(kPassThroughItem, std::string(kDefaultPassThrough));
    } catch (const std::exception&) {
        JobStoreEnv::Log("Keys: cannot read or create %s", path.c_str());
        ok = false;
    }
    ::unlink((native + ".tmp").c_str());
    ::chmod(native.c_str(), 0600);
    if (!ok) return false;

    std::lock_guard<std::mutex> lock(g_mutex);
    if (handshake.size() == kKeySize) {
        g_handshake = ToKey(handshake);
    } else {
        JobStoreEnv::Log("Keys: %s is not %zu bytes long, default used", kHandshakeItem, kKeySize);
        ok = false;
    }
    if (passThrough.size() == kKeySize) {
        g_passThrough = ToKey(passThrough);
    } else {
        JobStoreEnv::Log("Keys: %s is not %zu bytes long, default used", kPassThroughItem, kKeySize);
        ok = false;
    }
    return ok;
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
}
