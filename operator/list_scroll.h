// ListScroll: the elastic vertical scroll state of a touch list of equal-height rows (the
// output-queue list and the source-image list each embed one). It follows a finger drag with
// a rubber-band resistance past the content's ends, springs back when the finger lifts and
// says which rows are visible. Plain integer arithmetic on pixels: it draws and owns nothing.
//
// Row r is drawn at y = origin + offset + drag + r * pitch; the content is count * pitch long.
// A caller commits a finished drag itself: offset += drag, then Update(0).
#pragma once

#include <cstdint>

class ListScroll {
  public:
    static constexpr double kRubberBand = 0.7;  // exponent of the resistance past the ends

    int32_t origin = 0;   // screen y of the top of the list area
    int32_t visible = 0;  // height of the list area
    int32_t first = 0;    // first row to draw
    int32_t last = 0;     // one past the last row to draw
    int32_t offset = 0;   // 0 shows row 0 at the top; negative scrolls the content up
    int32_t count = 0;    // rows
    int32_t pitch = 0;    // row height
    int32_t drag = 0;     // offset of the finger drag in progress (0 when none)

    ListScroll() = default;

    // Stores origin and visible; pitch and count only when not negative; then Update(0).
    void Set(int origin, int visible, int pitch, int count);
    // Stores the drag (bent past the ends), springs back without one, recomputes first/last.
    ListScroll* Update(int drag);
    // The last row at the bottom (then the spring-back of Update(0)).
    void ScrollToEnd();
};
