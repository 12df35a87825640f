// Pop-up list anchored to a widget.
#include "frameworklib/ui/zrf_popup.h"

#include <algorithm>
#include <cstdio>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wtext.h"

namespace gui = platform::gui;

namespace {

// Bottom strip of the screen that rows never reach: with a 1080-pixel screen and 50-pixel rows,
// (1080 - 85) / 50 gives at most 19 rows in a column.
constexpr int kScreenBottomReserve = 85;
constexpr int kRightMargin = 30;
constexpr int kRightEdge = 10;
constexpr int kBottomEdge = 30;
constexpr int kShadowRadius = 4;
constexpr int kShadowAlpha = 192;
constexpr int kCellAlpha = 64;
constexpr int kPadding = 10;
constexpr int kBarWidth = 20;

// Null-ended button list for the warning box in Show.
const char* const kOk[] = {"OK", nullptr};

// Pixel width of s in the given font, measured on a device context over a one-pixel scratch bitmap
// that is made once and reused on every call.
int Measure(const std::wstring& s, uint32_t fontFlags) {
    static ZRFbitmap scratch(1, 1);
    ZRFdc dc;
    dc.SelectBitmap(&scratch);
    dc.SelectFont(fontFlags);
    return dc.GetTextExtentW(s.c_str(), -1).w;
}

}  // namespace

// rowHeight is held at 1 or more, so the divisions by it when laying out rows and when finding the
// touched row cannot divide by zero.
ZRFpopup::ZRFpopup(ZRFwidget* widget, const char* titleText, const char* const* itemTexts, ZRFparm* parm,
                   int rowH)
    : parameter(parm), rowHeight(std::max(1, rowH)) {
    const int sw = ZRFpanel::GetScreenWidth(), sh = ZRFpanel::GetScreenHeight();
    std::wstring t = ZRFtranslate(titleText).text;
    if (t.size() > ZRF_POPUP_TITLE_MAX) t.resize(ZRF_POPUP_TITLE_MAX);
    title = t;
    for (const char* const* p = itemTexts; p && *p; ++p) items.push_back(ZRFtranslate(*p).text);
    count = static_cast<int32_t>(items.size());
    first = 0;

    int widest = title.empty() ? 0 : Measure(title, UI_FONT_SMALL);
    for (const std::wstring& i : items) widest = std::max(widest, Measure(i, UI_FONT_MEDIUM));
    // The 20 extra pixels cover the kPadding of 10 that DrawList leaves on each side of the text.
    columnWidth = widest + 20;

    titleLeft = widget->x;
    titleTop = widget->y;
    titleBottom = widget->y + ZRF_POPUP_TITLE_HEIGHT;
    listLeft = widget->x;
    listTop = widget->y;
    listRight = widget->x + widget->width;
    listBottom = widget->y + widget->height;

    // Worked case: 50 items, a 1080-pixel screen and 50-pixel rows give 19 rows and 3 columns, and
    // a single column is widened to at least the widget's width.
    rowsPerColumn = std::max(1, std::min(count, (sh - kScreenBottomReserve) / rowHeight));
    columns = (count + rowsPerColumn - 1) / rowsPerColumn;
    if (columns == 1) columnWidth = std::max(columnWidth, widget->width);
    while (listLeft + columns * columnWidth > sw - kRightMargin && columns > 1) --columns;
    // When the remaining columns cannot hold every item, the list becomes one scrolling column;
    // pages counts the screenfuls of rowsPerColumn items, 3 in the case above.
    if (rowsPerColumn * columns < count) {
        scrolling = 1;
        pages = (count + rowsPerColumn - 1) / rowsPerColumn;
        columns = 1;
    } else {
        pages = 1;
    }
    // The list starts below the 25-pixel title strip, and its bottom comes from the row count
    // alone.
    listTop += ZRF_POPUP_TITLE_HEIGHT;
    listBottom = listTop + rowsPerColumn * rowHeight;
    listRight = listLeft + columns * columnWidth;
    titleRight = listRight;
    // A scrolling list's arrow column lies right of its rows and must stay on the screen too.
    const int arrows = scrolling ? ZRF_POPUP_ARROWS : 0;
    // The whole block, title included, moves left so the list plus any arrow column ends 10 pixels
    // from the right screen edge.
    if (listRight + arrows > sw - kRightEdge) {
        const int dx = listRight + arrows - (sw - kRightEdge);
        listLeft -= dx;
        listRight -= dx;
        titleLeft -= dx;
        titleRight -= dx;
    }
    // Likewise the block moves up so the list ends 30 pixels above the bottom of the screen.
    if (listBottom > sh - kBottomEdge) {
        const int dy = listBottom - (sh - kBottomEdge);
        listTop -= dy;
        listBottom -= dy;
        titleTop -= dy;
        titleBottom -= dy;
    }

    // The window covers the whole screen, so a touch anywhere reaches TouchDown. If it cannot be
    // made, Show sees that exists() is false and returns 0.
    if (!create(thePanel, {0, 0, sw, sh}, "", thePanel ? gui::style::kChild : 0)) return;
    raise();
    // A button-up at the panel's last press point ends, on the panel, the press that opened this
    // pop-up.
    if (thePanel)
        thePanel->send(gui::msg::kLButtonUp, 0, gui::make_point_param(thePanel->pressX, thePanel->pressY));
    {
        // On the window stack from its creation: the remote page may be copying its screen.
        std::lock_guard<std::recursive_mutex> lock(drawMutex);
        // The blurred screen and the shadow are drawn into the background once, then copied to the
        // screen canvas. DrawList later restores from that background.
        BlurScreen(ZRFgetSkin().popupGround.get(), 0, 0, 0, 0, 0);
        const int shadowW = (listRight - titleLeft) + (scrolling ? ZRF_POPUP_ARROWS : 0);
        background.DrawRectShadow(titleLeft, titleTop, shadowW, listBottom - titleTop, kShadowRadius, 0,
                                  kShadowAlpha);
        if (screen.GetCanvas() && backgroundBitmap)
            screen.GetCanvas()->copy(0, 0, *backgroundBitmap, backgroundBitmap->rect());
    }
    presentEnabled = true;
    DrawList();
    Present(0, 0, 0, 0);
    // The hook, when one is set, is told that this modal window is ready.
    if (ZRFmodalReadyHook) ZRFmodalReadyHook(this);
}

ZRFpopup::~ZRFpopup() = default;

// Redraws the whole pop-up over the restored background, so a page change leaves no old rows
// behind.
void ZRFpopup::DrawList() {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    ZRFskin& skin = ZRFgetSkin();
    const ZRFbitmap* frame = skin.popupFrame.get();
    const int extra = scrolling ? ZRF_POPUP_ARROWS : 0;
    RestoreBackground(titleLeft, titleTop, listRight - titleLeft + extra, listBottom - titleTop);
    if (scrolling) {
        const int ax = listRight;
        screen.DrawFrame(ax, listTop, ZRF_POPUP_ARROWS, ZRF_POPUP_ARROWS, frame, 255);
        screen.DrawFrame(ax, listBottom - ZRF_POPUP_ARROWS, ZRF_POPUP_ARROWS, ZRF_POPUP_ARROWS, frame, 255);
        screen.DrawFrame(ax, listTop + ZRF_POPUP_ARROWS, ZRF_POPUP_ARROWS,
                         listBottom - listTop - 2 * ZRF_POPUP_ARROWS, frame, 255);
        if (const ZRFbitmap* up = skin.scrollbar[1].get())
            screen.DrawBitmap(ax + (ZRF_POPUP_ARROWS - up->width()) / 2,
                              listTop + (ZRF_POPUP_ARROWS - up->height()) / 2, up, 255);
        if (const ZRFbitmap* down = skin.scrollbar[2].get())
            screen.DrawBitmap(ax + (ZRF_POPUP_ARROWS - down->width()) / 2,
                              listBottom - ZRF_POPUP_ARROWS + (ZRF_POPUP_ARROWS - down->height()) / 2, down,
                              255);
        // The page marker runs between points 50 pixels in from each end of the list and takes one
        // page's share. For a 950-pixel list with 3 pages it is 283 pixels high, and on the second
        // page it starts at listTop + 333.
        const int barH = (listBottom - listTop - 100) / std::max(1, pages);
        const int barY = listTop + 50 + barH * (first / rowsPerColumn);
        screen.FillRectAlpha(ax + (ZRF_POPUP_ARROWS - kBarWidth) / 2, barY, kBarWidth, barH, 124, 164, 210,
                             255);
    }
    screen.SetBkMode(true);
    screen.SetTextColor(0, 0, 0);
    if (!title.empty()) {
        screen.DrawFrame(titleLeft, titleTop, titleRight - titleLeft + (scrolling ? 39 : 0),
                         titleBottom - titleTop, frame, 255);
        screen.SelectFont(UI_FONT_SMALL);
        screen.DrawTextBoxW(title.c_str(), titleLeft, titleTop, titleRight - titleLeft,
                            titleBottom - titleTop, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    screen.DrawFrame(listLeft, listTop, listRight - listLeft, listBottom - listTop, frame, 255);
    screen.SelectFont(UI_FONT_MEDIUM);
    // index runs down each column and then on to the next. Cells past the last item keep their
    // frame but get no text.
    int index = 0;
    for (int j = 0; j < columns; ++j)
        for (int k = 0; k < rowsPerColumn; ++k, ++index) {
            const int cx = listLeft + j * columnWidth, cy = listTop + k * rowHeight;
            screen.DrawFrame(cx, cy, columnWidth, rowHeight, frame, kCellAlpha);
            if (first + index < count)
                screen.DrawTextBoxW(items[static_cast<size_t>(first + index)].c_str(), cx + kPadding, cy,
                                    columnWidth - 2 * kPadding, rowHeight,
                                    DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        }
}

void ZRFpopup::TouchDown(int, int px, int py) {
    // A touch in the arrow column moves one page down or up, but only while that page still starts
    // inside the list. The pop-up then stays open.
    if (scrolling && px > listRight && px < listRight + ZRF_POPUP_ARROWS && py > listTop && py < listBottom) {
        if (py > listBottom - ZRF_POPUP_ARROWS) {
            if (first + rowsPerColumn < count) first += rowsPerColumn;
        } else if (py < listTop + ZRF_POPUP_ARROWS) {
            if (first - rowsPerColumn >= 0) first -= rowsPerColumn;
        }
        DrawList();
        Present(0, 0, 0, 0);
        return;
    }
    // Any other touch ends the pop-up, and one outside the rows or past the last item ends it with
    // 0.
    int result = 0;
    if (px > listLeft && px < listRight && py > listTop && py < listBottom) {
        // With 200-pixel columns, 50-pixel rows, 19 rows per column and first 0, a touch at
        // (listLeft + 250, listTop + 120) selects index 1 * 19 + 2 = 21.
        const int index = (px - listLeft) / columnWidth * rowsPerColumn + (py - listTop) / rowHeight + first;
        if (index < count) {
            if (parameter) {
                // With a parameter the result says whether the choice differs from its current
                // value. The parameter then takes the item's label when one exists at that index,
                // else the index itself.
                result = index != static_cast<int>(parameter->Value()) ? 1 : 0;
                const char* const* labels = parameter->Labels();
                if (labels && index < parameter->LabelCount())
                    parameter->SetText(labels[index], true);
                else
                    parameter->SetValue(index, true);
            } else {
                // Item numbers start at 1 so that 0 still means dismissed.
                result = index + 1;
            }
        }
    }
    end_modal(result);
}

void ZRFpopup::Command(int, int, int) {}

// Checks the arguments, then runs the pop-up modally in an inner scope, so the pop-up is gone
// before the panel presents itself again.
int ZRFpopup::Show(ZRFwidget* widget, const char* titleText, const char* const* itemTexts, ZRFparm* parm,
                   int rowH) {
    const char* problem = nullptr;
    if (!widget || !itemTexts)
        problem = "<Popup invalid parameters>";
    else if (!itemTexts[0])
        problem = "<No items to display>";
    if (problem) {
        char warning[ZRF_POPUP_WARNING_MAX + 1];
        // The warning is cut to ZRF_POPUP_WARNING_MAX characters, and a missing or empty title is
        // replaced by a placeholder.
        std::snprintf(warning, sizeof warning, "<Warning!> \n[%s] \n%s",
                      titleText && *titleText ? titleText : "<Popup no title>", problem);
        if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, "%s", warning);
        ZRFmsgbox::Show(ZRF_BOX_INFO, warning, nullptr, kOk, nullptr, false);
        return -1;
    }
    int code = 0;
    {
        ZRFpopup popup(widget, titleText, itemTexts, parm, rowH);
        if (popup.exists()) code = popup.run_modal();
    }
    if (thePanel) thePanel->Present(0, 0, 0, 0);
    return code;
}
