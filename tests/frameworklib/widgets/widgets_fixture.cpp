/*
 * Sets up and drives the widget tests. Setup runs once per process: it feeds the platform clock
 * from the shared counter `now`, enters a fresh temporary folder, starts the headless window
 * system and points the skin at Default. Step and Tap advance the clock or inject a touch, then
 * pump the window system so due work runs. RecordingPage builds its widget table row by row, and
 * TestPanel shows such a page after calling Setup.
 */
#include "widgets_fixture.h"

#include <unistd.h>

#include <cstring>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_skin.h"
#include "platform/gui/window.h"
#include "platform/os/clock.h"

namespace fs = std::filesystem;
namespace gui = platform::gui;

namespace wtest {

std::atomic<uint64_t> now{50'000'000};

namespace {
fs::path g_work;
}

void Setup() {
    // A non-empty work folder means Setup already ran, so later calls change nothing.
    if (!g_work.empty()) return;
    platform::set_tick_source([] { return now.load(); });
    g_work = fs::temp_directory_path() / ("vn_widgets_" + std::to_string(::getpid()));
    fs::remove_all(g_work);
    fs::create_directories(g_work);
    fs::current_path(g_work);
    gui::System::init(gui::BackendKind::Headless, {1920, 1080});
    ZRFskin& s = ZRFgetSkin();
    s.skinName = "Default";
    s.skinFolder = "Skins/Default";
    s.defaultSkinFolder = "Skins/Default";
    s.dataFolder = VARNOLT_BINARY_DIR;
    s.embedded = false;
    ZRFclearImageCache();
    // The exit handler leaves the folder before removing it and uses error_code overloads so it
    // cannot throw.
    std::atexit([] {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(g_work, ec);
    });
}

const fs::path& WorkFolder() {
    return g_work;
}

gui::HeadlessBackend& Input() {
    return *gui::System::headless();
}

void Step(uint64_t ms) {
    now += ms;
    gui::System::pump();
}

void Tap(int x, int y) {
    Input().mouse_down(x, y);
    Input().mouse_up(x, y);
    gui::System::pump();
}

void Tap(const ZRFwidget& w) {
    Tap(w.x + w.width / 2, w.y + w.height / 2);
}

bool LogHas(const std::string& text) {
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t n = log->WriteCount();
    // Only the last 80 entries are read: with 100 writes, indexes 20 to 99; with fewer than 80,
    // from 0.
    for (uint64_t w = n > 80 ? n - 80 : 0; w < n; ++w) {
        ZRFlogEntry e{};
        if (log->GetEntry(w, &e) && std::string(e.text).find(text) != std::string::npos) return true;
    }
    return false;
}

RecordingPage::RecordingPage(const char* pageName) {
    std::snprintf(name, sizeof name, "%s", pageName);
    // A blank row ends the table from the start.
    table.emplace_back();
}

bool RecordingPage::Command(int id, bool) {
    commands.push_back(id);
    return true;
}

void RecordingPage::Row(int id, uint32_t flags, double x, double y, double w, double h, const char* text,
                        const char* icon) {
    ZRFwidgetDef r{};
    r.id = static_cast<int16_t>(id);
    r.flags = flags;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    r.text = const_cast<char*>(text);
    r.icon = icon;
    r.name = const_cast<char*>("row");
    r.owner = this;
    // The ending blank row becomes the new row and a fresh blank one follows; emplace_back may
    // move the storage, so staticDescription is re-pointed afterwards.
    table.back() = r;
    table.emplace_back();
    staticDescription = table.data();
}

TestPanel::TestPanel() {
    Setup();
    SetGeometry(1920, 1080, 24, 18);
    UpdateGrid();
    create(nullptr, {0, 0, 1920, 1080}, "widgets", 0);
    LoadFonts();
    LoadSkinImages();
    ZRFinstallModalHooks();
    gui::System::pump();
}

TestPanel::~TestPanel() {
    for (ZRFpage*& p : ZRFpageTable) p = nullptr;
    // Releases any button still held from the test, and pump delivers it.
    Input().mouse_up(0, 0);
    gui::System::pump();
}

void TestPanel::Show(RecordingPage& page) {
    page.staticDescription = page.table.data();
    page.FreeWidgets();
    // A page is registered only if its name is not already found.
    if (!ZRFpage::Find(page.name)) ZRFpage::Register(&page, page.name);
    ActivatePage(&page);
    gui::System::pump();
}

}  // namespace wtest
