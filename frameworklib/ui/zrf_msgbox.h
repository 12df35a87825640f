// Message boxes over the touch panel: a question, an error or an information with up to 8
// buttons (the first button is the rightmost), answered by a touch or, for the topmost
// recorded box, by a command posted to the panel (WM_ZRF_POPUP). Open boxes are recorded in
// the panel's box stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/zrf_wnd.h"

struct ZRFerror;

enum ZRFmsgboxKind : int { ZRF_BOX_CONFIRM = 0, ZRF_BOX_ERROR = 1, ZRF_BOX_INFO = 2 };

inline constexpr int ZRF_BOX_BUTTONS_MAX = 8;
inline constexpr int ZRF_BOX_TEXT_MAX = 255;  // wide characters of the text
inline constexpr int ZRF_BOX_LINES_MAX = 9;
inline constexpr int ZRF_BOX_LABEL_MAX = 159;
inline constexpr int ZRF_BOX_WIDTH = 800;
inline constexpr int ZRF_BOX_HEIGHT = 480;
// Texts shorter than this are drawn in the big font.
inline constexpr int ZRF_BOX_BIG_TEXT = 81;

// The box stack of the panel (five slots, newest answered first).
struct ZRFboxStack {
    static bool Push(ZRFwnd* box);
    static ZRFwnd* Remove(ZRFwnd* box);
};

class ZRFmsgbox : public ZRFwnd {
  public:
    // Builds the box (window made, drawn, ready). buttons and icons are null-terminated.
    ZRFmsgbox(int kind, const char* text, const char* secondText, const char* const* buttons,
              const char* const* icons);
    ~ZRFmsgbox() override;

    // Runs the modal loop: the index of the chosen button.
    int Run();
    // Whole sequence: build, record, signal the web clients, loop, remove, delete, redraw.
    static int Show(int kind, const char* text, const char* secondText, const char* const* buttons,
                    const char* const* icons, bool record = true);

    void Command(int id, int value, int async) override;
    void WrapText(int x, int y, int width, int height);
    void SplitText(int width);

    int32_t buttonCount = 0;
    const char* const* buttons = nullptr;
    wchar_t buttonLabels[ZRF_BOX_BUTTONS_MAX][ZRF_BOX_LABEL_MAX + 1] = {};
    const char* secondText = nullptr;
    const char* text = nullptr;
    wchar_t wideText[ZRF_BOX_TEXT_MAX + 1] = {};
    std::vector<std::wstring> lines;  // at most ZRF_BOX_LINES_MAX
    int kind = 0;
    // Box geometry on the screen.
    int boxX = 0, boxY = 0, boxW = 0, boxH = 0, rows = 0;
};

// Button texts of an error's button bits, in bit order (rightmost first); an error without a
// known button bit gets "<Continue>" (bit 32), so the box can always be closed.
std::vector<std::pair<int, const char*>> ZRFerrorButtons(int32_t bits);
// The error box of a posted error: the chosen button's bit.
int ZRFshowErrorBox(ZRFerror* error);
// Called when a modal window of the framework (box, pop-up, keyboard, floating page) is
// built and ready, before its loop runs: the remote panel repaints it, tests script it.
extern void (*ZRFmodalReadyHook)(ZRFwnd* window);

// Sets the panel's hooks for error boxes, information boxes and the password prompt.
void ZRFinstallModalHooks();
// Text and button labels of the box on top of the box stack, for tests and remote views
// (empty when there is none).
ZRFmsgbox* ZRFtopMessageBox();
