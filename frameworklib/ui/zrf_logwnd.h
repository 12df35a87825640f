// ZRFlogwnd: the log window. A child of the panel that shows the framework log's ring live,
// one row per entry (time, channel, text), scrolled by dragging, following the newest
// entries unless the operator scrolled away. It normally lies beside the panel area and is
// brought over it by the panel (ShowLog, ShowLogAt) or a swipe; a column of buttons closes it,
// toggles machine control's monitors and writes a marker line.
//
// States: placement beside the panel (created, HideLog) / over it (ShowLog, ShowLogAt) / at
// x 800 (right swipe, top-right tap); scrolling following (userScrolled false) / scrolled.
// Threads: every field belongs to the user-interface thread. The log calls the window's hook
// on whatever thread prints; the hook only posts one "printed" message (an atomic flag keeps
// at most one queued), and the user-interface thread follows the new entries from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/gfx/font.h"
#include "platform/gui/window.h"

class ZRFpanel;
class ZRFlogwnd;

// Rows are this many pixels high; the ring holds this many entries.
inline constexpr int ZRF_LOG_ROW = 12;
inline constexpr int ZRF_LOG_RING = 8192;
inline constexpr int ZRF_LOG_BUTTONS = 8;
// Timer 1 of the window looks for new entries this often.
inline constexpr uint32_t ZRF_LOG_TIMER_MS = 100;
// The right swipe and the top-right tap move the window to this x.
inline constexpr int ZRF_LOG_PARK_X = 800;

// One owner-drawn button of the log window.
class LOGbutton : public platform::gui::Window {
  public:
    bool Create(ZRFlogwnd* parent, int x, int y, int w, int h, const char* label, int index);
    void DrawItem();
    void Enable(bool enable);
    int64_t handle_message(const platform::gui::Message& m) override;

    int32_t width = 0, height = 0;
    int32_t index = 0;
    char label[84] = {};
    bool enabled = true;

  private:
    ZRFlogwnd* owner_ = nullptr;
};

class ZRFlogwnd : public platform::gui::Window {
  public:
    explicit ZRFlogwnd(ZRFpanel* panel);
    ~ZRFlogwnd() override;

    void Draw();
    // The log's hook (any thread): asks the user-interface thread to follow new entries.
    void OnLogPrinted();
    // The button action of an index (the button table).
    void OnButton(int index);
    // Enables buttons 1 to 7 when the operator's access level is above 3.
    void UpdateButtons();

    int64_t handle_message(const platform::gui::Message& m) override;

    int32_t linesPerPage = 0;
    int32_t topLine = 0;
    int32_t shownCount = 0;
    bool onScreen = false;
    bool userScrolled = false;
    bool light = false;
    LOGbutton buttons[ZRF_LOG_BUTTONS];
    int32_t dragTopLine = 0;
    std::unique_ptr<platform::gfx::Font> font;
    int32_t dragStartX = 0, dragStartY = 0;

    // Process-wide values of the window.
    static int columnWidth;           // channel column, starts at 40 and only grows
    static uint64_t countAtLastTick;  // entry count at the last timer tick
    static bool jumpToEnd;            // the next double click jumps to the end
    static uint64_t lastRepaint;      // time of the last repaint the hook asked for (0 = none)

    ZRFpanel* panel = nullptr;

  private:
    void FollowNewEntries();
    void OnLButtonDown(int x, int y);
    void OnMouseMove(int x, int y, bool leftDown);
    void OnLButtonUp(int x, int y);
    void OnLButtonDblClk();
    void Park();
    uint64_t EntryCount() const;

    std::atomic<bool> printedPending_{false};
    uint64_t countAtLastHook_ = 0;
    bool dragging_ = false;
    int channelRegistrations_ = -1;
};

// Sets the panel's hooks that make and place the log window.
void ZRFinstallLogWindowHooks();
