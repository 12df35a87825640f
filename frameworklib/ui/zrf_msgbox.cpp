// Message boxes, the error box of posted errors and the box stack.
#include "frameworklib/ui/zrf_msgbox.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_error.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wtext.h"

namespace gui = platform::gui;

namespace {

// Blur radius applied to the screen image under the box before the frame is drawn.
constexpr int kBlurRadius = 5;
// The frame's shadow is blended up and to the left by twice this radius (20 px), so its blur
// extends past the frame on every side.
constexpr int kFrameShadowRadius = 10;
constexpr int kFrameShadowOpacity = 135;
// Text area relative to the frame, and the second text's line.
constexpr int kTextX = 300, kTextY = 165, kTextW = 430, kTextH = 180;
// The second text's band spans x 300..725 and y 305..330 of the frame, so it is 425 px wide and 25
// px high, right-aligned.
constexpr int kSecondY = 305, kSecondRight = 725, kSecondBottom = 330;
// Lines the text area shows, one band each.
constexpr int kAreaLines = 5;

// Null-terminated button list with the single "OK" button, used by the information-box hook.
const char* const kOk[] = {"OK", nullptr};

}  // namespace

// Null unless set; the constructor calls it after drawing, with the draw lock already released.
void (*ZRFmodalReadyHook)(ZRFwnd* window) = nullptr;

// ---- box stack ----

bool ZRFboxStack::Push(ZRFwnd* box) {
    // Fails when there is no panel or the panel refuses the push (negative result); Show ignores
    // the result.
    return thePanel && thePanel->PushPopup(box) >= 0;
}

// Returns its argument so the call can be chained; without a panel it only returns the pointer.
ZRFwnd* ZRFboxStack::Remove(ZRFwnd* box) {
    if (thePanel) thePanel->PopPopup(box);
    return box;
}

// The dynamic_cast yields null when the topmost pop-up is some other window, so callers get only
// real message boxes.
ZRFmsgbox* ZRFtopMessageBox() {
    return thePanel ? dynamic_cast<ZRFmsgbox*>(thePanel->TopPopup()) : nullptr;
}

// ---- box ----

ZRFmsgbox::ZRFmsgbox(int boxKind, const char* boxText, const char* second, const char* const* buttonTexts,
                     const char* const* icons)
    : buttons(buttonTexts), secondText(second), text(boxText), kind(boxKind) {
    // The translated text is copied with a limit of ZRF_BOX_TEXT_MAX wide characters plus the
    // terminator; longer translations are cut before wrapping.
    ZRFcopyWide(wideText, ZRF_BOX_TEXT_MAX + 1, ZRFtranslate(text).text);
    // The box window covers the whole screen, so touches outside the frame cannot reach the
    // widgets below.
    const int sw = ZRFpanel::GetScreenWidth(), sh = ZRFpanel::GetScreenHeight();
    // On failure the object stays without a window; Run and Show test exists() and return 0.
    if (!create(thePanel, {0, 0, sw, sh}, "", thePanel ? gui::style::kChild : 0)) return;
    // Raised before drawing so the box is on top of the window stack while it is drawn under the
    // lock.
    raise();
    // Release whatever the panel had under the finger.
    if (thePanel)
        thePanel->send(gui::msg::kLButtonUp, ZRFwnd::kCodeRelease,
                       gui::make_point_param(thePanel->pressX, thePanel->pressY));
    // The box is on the window stack from its creation: the remote page reads its pixels under
    // the draw lock, so it is drawn whole under it.
    std::unique_lock<std::recursive_mutex> drawing(drawMutex);

    // Any kind other than error or confirm gets the information images.
    ZRFskin& skin = ZRFgetSkin();
    const ZRFimage ground = kind == ZRF_BOX_ERROR     ? skin.errorGround
                            : kind == ZRF_BOX_CONFIRM ? skin.confirmGround
                                                      : skin.infoGround;
    const ZRFimage frame = kind == ZRF_BOX_ERROR     ? skin.errorFrame
                           : kind == ZRF_BOX_CONFIRM ? skin.confirmFrame
                                                     : skin.infoFrame;
    // The whole screen is blurred into the kind's ground image, so the page below stays visible
    // behind the frame.
    BlurScreen(ground.get(), kBlurRadius, 0, 0, 0, 0);

    // Screens no wider than a box use the whole screen and the panel's own cell grid; this branch
    // needs a panel to read that grid from.
    if (sw <= ZRF_BOX_WIDTH && thePanel) {
        boxX = boxY = 0;
        boxW = sw;
        boxH = sh;
        cellWidth = thePanel->cellWidth;
        cellHeight = thePanel->cellHeight;
        rows = thePanel->gridRows;
    } else {
        // Larger screens get a centred 800x480 box with 120x60 cells; e.g. 1024x600 gives boxX
        // 112, boxY 60 and rows 480/60 = 8.
        boxW = std::min(ZRF_BOX_WIDTH, sw);
        boxH = std::min(ZRF_BOX_HEIGHT, sh);
        boxX = std::max(0, (sw - boxW) / 2);
        boxY = std::max(0, (sh - boxH) / 2);
        cellWidth = 120;
        cellHeight = 60;
        rows = boxH / 60;
    }
    originX = boxX;
    originY = boxY;

    // Buttons right to left, in absolute pixels from the box's origin.
    for (int i = 0; buttons && buttons[i] && i < ZRF_BOX_BUTTONS_MAX; ++i) {
        // Buttons go right to left: with cellWidth 120 and boxW 800, button 0 starts at 530 and
        // button 1 at 320, each 192 px (1.6 cells) wide, two cells above the bottom.
        const double left = boxW - 2.25 * cellWidth - 1.75 * cellWidth * i;
        const double top = boxH - 2.0 * cellHeight;
        const bool withIcon = icons != nullptr;
        const uint32_t f = withIcon ? (UI_KIND_BUTTON | UI_SHADOW | UI_RIGHT | UI_FONT_MEDIUM | UI_ICON_LEFT)
                                    : (UI_KIND_BUTTON | UI_SHADOW | UI_CENTER | UI_FONT_MEDIUM);
        ZRFwidget* b = CreateWidget(4096 + std::max(0.0, left), 4096 + std::max(0.0, top),
                                    4096 + static_cast<int>(1.6 * cellWidth), 4096 + cellHeight, buttons[i],
                                    withIcon ? icons[i] : nullptr, ZRF_MODAL_ID_BASE + i, "", f, true);
        // The label is read back from the widget so buttonLabels holds the text as the widget
        // shows it, for tests and remote views.
        b->GetText(buttonLabels[i], ZRF_BOX_LABEL_MAX + 1);
        // buttonCount bounds the indexes that Command accepts.
        ++buttonCount;
    }

    // Frame with its shadow, text and second text go into the background layer.
    int A = boxX, B = boxY;
    // Without a frame image the text is laid out from the box origin itself.
    if (const ZRFbitmap* fr = frame.get()) {
        // The frame is centred horizontally and vertically over all rows but the last two, which
        // hold the buttons; e.g. 8 rows of 60 px centre it in the top 360 px.
        A = boxX + (boxW - fr->width()) / 2;
        B = boxY + ((rows - 2) * cellHeight - fr->height()) / 2;
        auto shadow = background.MakeShadowBitmap(fr, kFrameShadowRadius, kFrameShadowOpacity, 0);
        if (shadow && !shadow->empty() && background.GetCanvas())
            background.GetCanvas()->blend(
                {A - 2 * kFrameShadowRadius, B - 2 * kFrameShadowRadius, shadow->width(), shadow->height()},
                *shadow, shadow->rect(), 255, true);
        background.DrawBitmap(A, B, fr, 255);
    }
    // Transparent text background, so the frame shows through the letters.
    background.SetBkMode(true);
    background.SetTextColor(0, 0, 0);
    // Texts under ZRF_BOX_BIG_TEXT (81) wide characters start in the big font; WrapText may still
    // shrink the font.
    background.SelectFont(std::wcslen(wideText) < ZRF_BOX_BIG_TEXT ? UI_FONT_BIG : UI_FONT_MEDIUM);
    WrapText(A + kTextX, B + kTextY, kTextW, kTextH);
    if (secondText) {
        background.SelectFont(UI_FONT_MEDIUM);
        // The second text is translated like the main text, but drawn on a single line without
        // wrapping.
        const std::wstring second2 = ZRFtranslate(secondText).text;
        background.DrawTextBoxW(second2.c_str(), A + kTextX, B + kSecondY, kSecondRight - kTextX,
                                kSecondBottom - kSecondY, DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
    }
    // The finished background is copied to the screen canvas before the widgets are drawn over it.
    if (screen.GetCanvas() && backgroundBitmap)
        screen.GetCanvas()->copy(0, 0, *backgroundBitmap, backgroundBitmap->rect());
    // Presenting is enabled only once the box is fully drawn, so no half-built box is shown.
    presentEnabled = true;
    RedrawWidgets();
    Present(0, 0, 0, 0);
    // Released before the hook so the hook can take the draw lock or repaint without running under
    // this constructor's lock.
    drawing.unlock();
    if (ZRFmodalReadyHook) ZRFmodalReadyHook(this);
}

// Removing again is needed for boxes built directly rather than through Show, which also removes
// them from the box stack.
ZRFmsgbox::~ZRFmsgbox() {
    ZRFboxStack::Remove(this);
    buttonCount = 0;
    buttons = nullptr;
    text = secondText = nullptr;
}

// Builds lines from wideText by greedy word wrapping at width w in the current font, stopping
// after ZRF_BOX_LINES_MAX lines.
void ZRFmsgbox::SplitText(int w) {
    lines.clear();
    // Index i reaching all.size() reads as a terminating 0, which flushes the last line.
    const std::wstring all = wideText;
    std::wstring line;
    size_t lastBlank = std::wstring::npos;  // in line
    size_t i = 0;
    auto measure = [&](const std::wstring& s) { return background.GetTextExtentW(s.c_str(), -1).w; };
    while (i <= all.size() && static_cast<int>(lines.size()) < ZRF_BOX_LINES_MAX) {
        const wchar_t c = i < all.size() ? all[i] : 0;
        // Both a newline and '|' force a line break; the break character itself is dropped.
        if (c == L'\n' || c == L'|') {
            lines.push_back(line);
            line.clear();
            lastBlank = std::wstring::npos;
            ++i;
            continue;
        }
        if (c == L' ' || c == 0) {
            // The width is measured only when a word ends, so a single word wider than w with no
            // earlier blank stays whole on one line.
            if (measure(line) > w && lastBlank != std::wstring::npos) {
                // Break at the earlier blank and continue the walk from there.
                const std::wstring head = line.substr(0, lastBlank);
                // Rewinds i to the first character after the earlier blank; e.g. line "aa bb"
                // (blank at 2) with i on the blank after "bb" goes back 2 to the first 'b'. The
                // blank itself is dropped.
                i -= line.size() - lastBlank - 1;
                lines.push_back(head);
                line.clear();
                lastBlank = std::wstring::npos;
                continue;
            }
            if (c == 0) {
                // An empty final line is kept only when it would be the only line, so an empty
                // text still yields one (empty) line.
                if (!line.empty() || lines.empty()) lines.push_back(line);
                break;
            }
            // Remembers the blank's position in line; the blank is then appended like any
            // character.
            lastBlank = line.size();
        }
        line.push_back(c);
        ++i;
    }
    // Texts longer than the lines the box shows are cut.
    if (static_cast<int>(lines.size()) > ZRF_BOX_LINES_MAX) lines.resize(ZRF_BOX_LINES_MAX);
}

// Draws the wrapped text into the area (x0, y0, w, h) of the background, shrinking the font and
// then cutting the text with an ellipsis until it fits.
void ZRFmsgbox::WrapText(int x0, int y0, int w, int h) {
    SplitText(w);
    // The second text (the error's code) lies over the fifth band: then four lines show.
    const int shown = secondText && secondText[0] ? kAreaLines - 1 : kAreaLines;
    if (static_cast<int>(lines.size()) > shown) {
        // Too many lines for the bands: first the skin's smaller fonts, down to the tiny one ...
        ZRFskin& skin = ZRFgetSkin();
        // Finds the current font's slot by searching down from the top; if it is not among the
        // skin's fonts the search ends at 0 and no smaller font is tried.
        int slot = UI_FONT_SLOT_COUNT;
        while (--slot > 0 && skin.fonts[slot].get() != background.GetFont()) {
        }
        // Steps down one slot at a time, skipping empty slots, re-wrapping after each change, and
        // stopping at slot 1 or when the lines fit.
        while (static_cast<int>(lines.size()) > shown && --slot >= 1) {
            if (!skin.fonts[slot]) continue;
            background.SetFont(skin.fonts[slot].get());
            SplitText(w);
        }
        // ... then the last line shown ends the text with an ellipsis.
        if (static_cast<int>(lines.size()) > shown) {
            lines.resize(static_cast<size_t>(shown));
            std::wstring& last = lines.back();
            // Drops characters until the line plus "..." fits the width, or until the line is
            // empty.
            while (!last.empty() && background.GetTextExtentW((last + L"...").c_str(), -1).w > w)
                last.pop_back();
            last += L"...";
        }
    }
    if (lines.size() > 1) {
        // Several lines each take one fifth of the area; with kTextH 180 that is 36 px per band,
        // starting at the top.
        const int band = h / kAreaLines;
        for (size_t k = 0; k < lines.size(); ++k)
            background.DrawTextBoxW(lines[k].c_str(), x0, y0 + static_cast<int>(k) * band, w, band,
                                    DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    } else if (lines.size() == 1) {
        // A single line is centred over the whole area, 10 px higher than its centre.
        background.DrawTextBoxW(lines[0].c_str(), x0, y0 - 10, w, h, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
}

// Handles button presses: turns the widget id back into a button index and ends the modal loop
// with it.
void ZRFmsgbox::Command(int id, int, int) {
    const int index = id - ZRF_MODAL_ID_BASE;
    // Only the box's own buttons answer it: callers take the result as a button index.
    if (index < 0 || index >= buttonCount) {
        if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, "Message box: command %d ignored", id);
        return;
    }
    // Hidden before the loop ends so the box disappears at once, before it is destroyed.
    show(false);
    end_modal(index);
}

int ZRFmsgbox::Run() {
    // A box whose window was never made returns 0 without looping.
    if (!exists()) return 0;
    return run_modal();
}

// Builds the box on the stack, optionally records it, runs it and removes it; returns the chosen
// button index or 0 when no window could be made.
int ZRFmsgbox::Show(int kind, const char* text, const char* secondText, const char* const* buttons,
                    const char* const* icons, bool record) {
    int code = 0;
    {
        ZRFmsgbox box(kind, text, secondText, buttons, icons);
        if (!box.exists()) return 0;
        // Without a screen nobody sees the box: it is said on the terminal and in the log as it
        // opens, with its buttons (a remote display or web client can still answer it).
        if (thePanel && thePanel->headless) {
            // E.g. "question box: Save? [Yes | No]", printed with the program's short name from
            // glibc.
            std::string line = std::string(kind == ZRF_BOX_ERROR     ? "error"
                                           : kind == ZRF_BOX_CONFIRM ? "question"
                                                                     : "message") +
                               " box: " + (text ? text : "");
            if (secondText && secondText[0]) line += std::string(" (") + secondText + ")";
            for (int i = 0; buttons && buttons[i]; ++i)
                line += std::string(i == 0 ? " [" : " | ") + buttons[i];
            if (buttons && buttons[0]) line += "]";
            std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
            if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, "%s", line.c_str());
        }
        // Only recorded boxes are on the panel's box stack, so only they can be answered by
        // WM_ZRF_POPUP.
        if (record) ZRFboxStack::Push(&box);
        if (theApp) theApp->NotifyWebEvent(0);
        code = box.Run();
        // Removed before the block ends; the box is then destroyed before the panel repaints, so
        // the repaint no longer shows it.
        ZRFboxStack::Remove(&box);
    }
    if (thePanel) thePanel->Present(0, 0, 0, 0);
    return code;
}

// ---- error box ----

std::vector<std::pair<int, const char*>> ZRFerrorButtons(int32_t bits) {
    // Bits 2 and 128 both give a "<Restart>" button; bit 64 has no button.
    static const std::pair<int, const char*> kButtons[] = {
        {1, "<Retry>"},     {2, "<Restart>"},   {4, "<Power off>"}, {8, "<Ignore>"},   {16, "<Maintenance>"},
        {32, "<Continue>"}, {128, "<Restart>"}, {256, "<Reset>"},   {512, "<Reinit>"},
    };
    std::vector<std::pair<int, const char*>> out;
    for (const auto& b : kButtons)
        if (bits & 0xFFFF & b.first) out.push_back(b);
    if (out.empty()) out.push_back({32, "<Continue>"});
    return out;
}

int ZRFshowErrorBox(ZRFerror* error) {
    if (!error) return 0;
    if (thePanel) thePanel->HideLog();
    const auto buttons = ZRFerrorButtons(error->flags);
    std::vector<const char*> texts;
    for (const auto& b : buttons) texts.push_back(b.second);
    texts.push_back(nullptr);
    const int index =
        ZRFmsgbox::Show(ZRF_BOX_ERROR, error->messageText, error->codeText, texts.data(), nullptr);
    // A box that could not be built returns 0 from Show, which maps to the first button's bit
    // below.
    if (index < 0) return 0;  // ended unanswered (the program is stopping): no button's action
    // The index is clamped into the button list, so any result from the loop maps to one of the
    // listed bits.
    return buttons[static_cast<size_t>(std::clamp<int>(index, 0, static_cast<int>(buttons.size()) - 1))]
        .first;
}

// ---- the panel's box functions ----

int ZRFpanel::ConfirmBox(const char* boxText, const char* const* buttonTexts, const char* const* icons) {
    return ZRFmsgbox::Show(ZRF_BOX_CONFIRM, boxText, nullptr, buttonTexts, icons);
}

int ZRFpanel::ErrorBox(const char* boxText, const char* second, const char* const* buttonTexts,
                       const char* const* icons) {
    // The log view is hidden first, so the error box is not drawn under it.
    HideLog();
    return ZRFmsgbox::Show(ZRF_BOX_ERROR, boxText, second, buttonTexts, icons);
}

int ZRFpanel::InfoBox(const char* boxText, const char* const* buttonTexts, const char* const* icons, int,
                      int) {
    return ZRFmsgbox::Show(ZRF_BOX_INFO, boxText, nullptr, buttonTexts, icons);
}

int ZRFpanel::ShowErrorBox(ZRFerror* error) {
    return ZRFshowErrorBox(error);
}

// ---- hooks ----

void ZRFinstallModalHooks() {
    // Routes the panel's error, information and password requests to this module's functions; must
    // run before the panel raises any of them.
    ZRFpanel::ShowErrorBoxHook = ZRFshowErrorBox;
    // Information boxes raised through the hook always get just the "OK" button.
    ZRFpanel::InfoBoxHook = [](const char* t) {
        return ZRFmsgbox::Show(ZRF_BOX_INFO, t, nullptr, kOk, nullptr);
    };
    ZRFpanel::AskPasswordHook = ZRFaskPassword;
}
