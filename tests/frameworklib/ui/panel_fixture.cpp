#include "panel_fixture.h"

#include <cstring>

#include "frameworklib/log/zrf_log.h"

namespace uitest {

TestPage::TestPage() {
    std::strcpy(name, "TestPage");
    table[0].id = kButton;
    table[0].flags = UI_KIND_BUTTON;
    table[0].x = 1;
    table[0].y = 1;
    table[0].width = 2;
    table[0].height = 1;
    table[0].text = const_cast<char*>("Go");
    table[1].id = 0;
    table[1].flags = UI_KIND_TEXT;
    table[1].x = 4;
    table[1].y = 4;
    table[1].width = 4;
    table[1].height = 2;
    table[1].text = const_cast<char*>("Caption");
    table[2].id = 6;
    table[2].flags = UI_KIND_BUTTON;
    table[2].x = -1;
    table[2].y = -1;
    table[2].width = 1;
    table[2].height = 1;
    table[2].text = const_cast<char*>("Next");
    staticDescription = table;
}

bool TestPage::Command(int id, bool async) {
    if (id == 7 && async) {
        std::unique_lock<std::mutex> lock(m);
        blocked = true;
        cv.notify_all();
        cv.wait(lock, [this] { return release; });
    }
    std::lock_guard<std::mutex> lock(m);
    commands.emplace_back(id, async);
    return id == kButton || id == 7;
}

TestPanel::TestPanel() {
    Setup();
    SetGeometry(1920, 1080, 24, 18);
    UpdateGrid();
    create(nullptr, {0, 0, 1920, 1080}, "test", 0);
    LoadFonts();
    LoadSkinImages();
    ZRFpageTable[0] = &page;
    ZRFpageTable[1] = nullptr;
    ActivatePage(&page);
    platform::gui::System::pump();
}

TestPanel::~TestPanel() {
    ZRFpageTable[0] = nullptr;
    Input().mouse_up(0, 0);
    platform::gui::System::pump();
}

void TestPanel::TouchDown(int free, int, int) {
    hooks.push_back("TD" + std::to_string(free));
    if (armLongPress) SetUserTimer(ZRF_TIMER_LONGPRESS, 0, 0);
}

void TestPanel::LongPress(int free, int x, int y) {
    hooks.push_back("LP" + std::to_string(free) + "@" + std::to_string(x) + "," + std::to_string(y));
}

void TestPanel::Command(int id, int value, int async) {
    std::lock_guard<std::mutex> lock(cm);
    commands.emplace_back(id, value, async);
}

platform::gui::HeadlessBackend& Input() {
    return *platform::gui::System::headless();
}

void Step(uint64_t ms) {
    now += ms;
    platform::gui::System::pump();
}

bool LogHas(const std::string& text) {
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t n = log->WriteCount();
    for (uint64_t w = n > 50 ? n - 50 : 0; w < n; ++w) {
        ZRFlogEntry e{};
        if (log->GetEntry(w, &e) && std::string(e.text).find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace uitest
