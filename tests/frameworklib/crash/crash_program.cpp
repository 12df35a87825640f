// A program that crashes on purpose, for the crash-screen tests. It runs the window system
// headless, installs the crash handler and then dies as its first argument says:
//   null-write   writes through a null pointer on the user-interface thread
//   abort        calls abort() on the user-interface thread
//   throw        lets an exception escape a worker thread while the user-interface loop runs
// A watcher thread waits for the crash screen, saves it as a PNG (second argument) and
// double-clicks it, so the program ends with the crash screen's exit code.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_sod.h"
#include "platform/gfx/image_io.h"
#include "platform/gui/headless.h"
#include "platform/gui/window.h"

namespace gui = platform::gui;

// The program's own functions, named in the crash screen's stack.
void CrashByNullWrite(int* target);
void CrashByAbort();
void CrashByThrow();

__attribute__((noinline)) void CrashByNullWrite(int* target) {
    *reinterpret_cast<volatile int*>(target) = 42;
    std::printf("not reached\n");
}

__attribute__((noinline)) void CrashByAbort() {
    std::abort();
}

__attribute__((noinline)) void CrashByThrow() {
    throw std::runtime_error("crash program gave up");
}

namespace {

constexpr int kWidth = 800, kHeight = 600;
// Longest the watcher waits for the crash screen before giving up with code 10.
constexpr auto kWatchLimit = std::chrono::seconds(30);
std::atomic<bool> g_crashed{false};

void OnCrash() {
    g_crashed = true;
}

bool ScreenIsRed(gui::HeadlessBackend* h) {
    const platform::gfx::Bitmap s = h->screen();
    return (s.pixel(2, kHeight - 2) & 0xFFFFFF) == 0xA00000;
}

void Watch(gui::HeadlessBackend* h, std::string png) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchLimit;
    while (!(g_crashed && ScreenIsRed(h))) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "crash_program: no crash screen within the time limit\n");
            std::_Exit(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!png.empty()) platform::gfx::save_png(h->screen(), png);
    h->mouse_down(kWidth / 2, kHeight / 2);
    h->mouse_up(kWidth / 2, kHeight / 2);
    h->mouse_down(kWidth / 2, kHeight / 2);
    h->mouse_up(kWidth / 2, kHeight / 2);
}

// The user-interface loop the worker's crash is shown in.
class MainWindow : public gui::Window {};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crash_program null-write|abort|throw [screen.png]\n");
        return 2;
    }
    const std::string mode = argv[1];
    gui::System::init(gui::BackendKind::Headless, {kWidth, kHeight});
    ZRFlog* log = ZRFlog::Instance();
    log->OpenFile(false);
    ZRFsod::Install(true, OnCrash);
    log->Print(0, "crash program runs '%s'", mode.c_str());
    std::thread(Watch, gui::System::headless(), argc > 2 ? argv[2] : "").detach();

    if (mode == "null-write") {
        CrashByNullWrite(nullptr);
    } else if (mode == "abort") {
        CrashByAbort();
    } else if (mode == "throw") {
        MainWindow main;
        main.create(nullptr, {0, 0, kWidth, kHeight}, "crash program", 0);
        std::thread(CrashByThrow).detach();
        main.run_modal();
    } else {
        std::fprintf(stderr, "crash_program: unknown mode '%s'\n", mode.c_str());
        return 2;
    }
    return 0;
}
