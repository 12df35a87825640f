/*
 * Test helpers that give each test its own working folder, mapped as drive D, and capture what the
 * application posts. Posts and error codes land in file-wide vectors behind one mutex. The hook
 * fills them and the recorder's accessors copy or count under the same lock, so there is one
 * record at a time. A PostRecorder must be alive while the posts being checked are made.
 * FreePortBase and Accepts probe sockets directly and keep nothing open.
 */
#include "boot_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_error.h"
#include "frameworklib/ui/zrf_messages.h"
#include "platform/os/paths.h"

namespace boottest {

namespace {
std::mutex g_postMutex;
std::vector<Post> g_posts;
std::vector<int> g_errors;

// Every post is stored, and an error post that carries a payload also adds that record's code to
// g_errors.
bool Hook(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void> payload) {
    std::lock_guard lock(g_postMutex);
    g_posts.push_back({message, w, l});
    if (message == WM_ZRF_ERROR && payload) g_errors.push_back(static_cast<ZRFerror*>(payload.get())->code);
    return true;
}

bool FreePort(int port, int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The bind only tests whether the port is free; the socket is closed straight after, so
    // nothing stays reserved.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

TempWorkspace::TempWorkspace() {
    static std::atomic<int> counter{0};
    previous_ = std::filesystem::current_path();
    // The process id and a per-process counter keep the folders of parallel test processes and of
    // successive workspaces apart.
    path_ = std::filesystem::temp_directory_path() /
            ("varnolt-boot-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears anything a previous run left under the same name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "d");
    std::filesystem::current_path(path_);
    platform::set_drive_root('D', (path_ / "d").string());
}

TempWorkspace::~TempWorkspace() {
    // The error_code overloads keep the destructor from throwing when restoring or removing fails.
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

PostRecorder::PostRecorder() {
    // Clears records from any earlier recorder before the hook starts filling them.
    std::lock_guard lock(g_postMutex);
    g_posts.clear();
    g_errors.clear();
    ZRFapp::SetPostHook(&Hook);
}

PostRecorder::~PostRecorder() {
    ZRFapp::SetPostHook(nullptr);
}

std::vector<Post> PostRecorder::posts() const {
    std::lock_guard lock(g_postMutex);
    return g_posts;
}

int PostRecorder::count(uint32_t message, int64_t w) const {
    std::lock_guard lock(g_postMutex);
    int n = 0;
    for (const Post& p : g_posts)
        if (p.message == message && p.w == w) ++n;
    return n;
}

std::vector<int> PostRecorder::errors() const {
    std::lock_guard lock(g_postMutex);
    return g_errors;
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Example: rng() % 30000 of 1234 gives base 21234, which is checked as TCP 21234, TCP and UDP
// 21235, and TCP 21236. Bases range from 20000 to 49999.
int FreePortBase() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u +
                     static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = 20000 + static_cast<int>(rng() % 30000);
        if (FreePort(base, SOCK_STREAM) && FreePort(base + 1, SOCK_STREAM) &&
            FreePort(base + 1, SOCK_DGRAM) && FreePort(base + 2, SOCK_STREAM))
            return base;
    }
    // Returns 0 when 200 random bases all had a busy port.
    return 0;
}

}  // namespace boottest
