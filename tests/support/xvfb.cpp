/*
 * Starts a private virtual X server for tests and works with it. Start spawns the server with
 * -displayfd so that it reports its display number through a pipe on fd 3, and the destructor
 * terminates and reaps the server. GrabScreen opens its own client connection to a display name,
 * such as the one display() returns, and copies the root window's top-left pixels into a Bitmap;
 * built without Xlib, it always returns an empty Bitmap. Xdotool runs the xdotool binary with
 * DISPLAY replaced and polls for its exit until a deadline. display() stays empty until Start has
 * returned true.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#ifdef VARNOLT_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace uitest {

bool Xvfb::Start() {
    // Nothing is spawned when the server binary is missing or not executable; pid_ stays -1, so
    // the destructor has nothing to stop.
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the server; the dup2 onto fd 3 below yields a
    // descriptor without that flag, so only fd 3 is inherited.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The server writes its display number to its fd 3 once it accepts clients.
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen",  "0",
                          screen_.c_str(), "-nolisten",  "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that, if the server dies before writing, the read below
    // sees end of file instead of blocking forever.
    close(fds[1]);
    // On a failed spawn pid_ is reset, so the destructor neither signals nor waits on it.
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        return false;
    }
    // The read end stays open while the server runs: it writes there again on a reset.
    readFd_ = fds[0];
    // The buffer is zeroed and read one byte short, so it always ends in a NUL for strcspn; a
    // reply of "99\n" gives the display ":99".
    char buf[16] = {};
    const ssize_t n = read(readFd_, buf, sizeof buf - 1);  // once the server is ready or gone
    // On failure pid_ and readFd_ stay set, so the destructor still stops the server and closes
    // the pipe.
    if (n <= 0) return false;
    display_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
    return true;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        // SIGTERM is followed by a blocking waitpid, so the server is reaped before the object is
        // gone.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (readFd_ >= 0) close(readFd_);
}

platform::gfx::Bitmap GrabScreen(const std::string& display, int w, int h) {
    platform::gfx::Bitmap out;
#ifdef VARNOLT_HAVE_X11
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (img) {
        out = platform::gfx::Bitmap(w, h);
        // The fast path reads 32-bit little-endian words straight from the image; any other layout
        // goes through XGetPixel. Rows are addressed by bytes_per_line because an image row can be
        // padded past w pixels.
        const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
            for (int x = 0; x < w; ++x) {
                const uint32_t p = direct ? row[x] : static_cast<uint32_t>(XGetPixel(img, x, y));
                // Only the low 24 colour bits are kept and alpha is forced opaque, e.g. 0x00123456
                // becomes 0xFF123456.
                out.set_pixel(x, y, 0xFF000000u | (p & 0xFFFFFF));
            }
        }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
#endif
    return out;
}

bool CanGrabScreen() {
#ifdef VARNOLT_HAVE_X11
    return true;
#else
    return false;
#endif
}

namespace {
constexpr const char* kXdotool = "/usr/bin/xdotool";
}

bool HaveXdotool() {
    return access(kXdotool, X_OK) == 0;
}

bool Xdotool(const std::string& display, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    if (!HaveXdotool()) return false;
    std::vector<std::string> all = {kXdotool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into `all`, and envp into `vars`, so both vectors must live until posix_spawn
    // has used them.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // DISPLAY comes first and every inherited DISPLAY= entry is dropped, so the child sees only
    // the requested display.
    std::vector<std::string> vars = {"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, kXdotool, nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polls without blocking every 5 ms; past the deadline the child is killed and then reaped, so
    // no zombie is left.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Success needs a normal exit with status 0; death by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace uitest
