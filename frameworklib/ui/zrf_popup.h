// Pop-up list anchored to a widget: rows in one or more columns, or one scrolling column
// with paging arrows when the rows do not fit. Without a parameter it returns the 1-based
// chosen item (0 when dismissed); with one, 1 when the value changed and 0 otherwise; -1
// after its warning box for bad arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/zrf_wnd.h"

class ZRFparm;

inline constexpr int ZRF_POPUP_TITLE_HEIGHT = 25;
inline constexpr int ZRF_POPUP_ARROWS = 40;
inline constexpr int ZRF_POPUP_TITLE_MAX = 99;
inline constexpr int ZRF_POPUP_WARNING_MAX = 255;

class ZRFpopup : public ZRFwnd {
  public:
    ZRFpopup(ZRFwidget* widget, const char* title, const char* const* items, ZRFparm* parameter,
             int rowHeight);
    ~ZRFpopup() override;

    static int Show(ZRFwidget* widget, const char* title, const char* const* items, ZRFparm* parameter,
                    int rowHeight);

    void TouchDown(int free, int x, int y) override;
    void Command(int id, int value, int async) override;
    void DrawList();

    ZRFparm* parameter = nullptr;
    int32_t listLeft = 0, listTop = 0, listRight = 0, listBottom = 0;
    int32_t titleLeft = 0, titleTop = 0, titleRight = 0, titleBottom = 0;
    std::wstring title;
    std::vector<std::wstring> items;
    int32_t count = 0;
    int32_t first = 0;
    int32_t rowsPerColumn = 0, columns = 0;
    int32_t rowHeight = 0, columnWidth = 0;
    int32_t scrolling = 0, pages = 0;
};
