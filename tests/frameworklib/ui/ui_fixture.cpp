/*
 * Shared setup for the UI tests: the first call to Setup installs a clock read from the counter
 * `now`, creates and enters a per-process temporary folder, starts a headless 1920x1080 window
 * system and selects the Default skin. The helpers below then reset the skin or write test images
 * into that folder.
 */
#include "ui_fixture.h"

#include <unistd.h>

#include "frameworklib/ui/zrf_skin.h"
#include "platform/gfx/image_io.h"
#include "platform/gui/window.h"
#include "platform/os/clock.h"

namespace fs = std::filesystem;

namespace uitest {

// Tests move time forward by storing into this counter, which the tick source reads.
std::atomic<uint64_t> now{10'000'000};

namespace {
fs::path g_work;
}

void Setup() {
    // Only the first call does the work, since g_work stays set afterwards.
    if (!g_work.empty()) return;
    platform::set_tick_source([] { return now.load(); });
    // The process id gives each test process its own folder.
    g_work = fs::temp_directory_path() / ("vn_ui_" + std::to_string(::getpid()));
    fs::remove_all(g_work);
    fs::create_directories(g_work);
    fs::current_path(g_work);
    platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
    UseDefaultSkin();
    // At exit, step out of the folder before removing it; the error_code overloads keep failures
    // from throwing.
    std::atexit([] {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(g_work, ec);
    });
}

const fs::path& WorkFolder() {
    return g_work;
}

std::string SkinRoot() {
    return VARNOLT_BINARY_DIR;
}

void UseDefaultSkin() {
    ZRFskin& s = ZRFgetSkin();
    s.skinName = "Default";
    s.skinFolder = "Skins/Default";
    s.defaultSkinFolder = "Skins/Default";
    s.dataFolder = SkinRoot();
    s.embedded = false;
    // Clearing the cache stops images loaded under earlier skin settings from being reused.
    ZRFclearImageCache();
}

platform::gfx::Bitmap Solid(int w, int h, uint32_t argb) {
    platform::gfx::Bitmap b(w, h);
    b.clear(argb);
    return b;
}

std::string WritePng(const fs::path& path, const platform::gfx::Bitmap& b) {
    fs::create_directories(path.parent_path());
    platform::gfx::save_png(b, path.string());
    return path.string();
}

}  // namespace uitest

// fontconfig keeps a few blocks from parsing its configuration, and SDL's D-Bus helper one
// read buffer, unreachable for the life of the process; those are the libraries', not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
