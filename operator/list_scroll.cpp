/*
 * Computes ListScroll's positions in pixels: Set stores the list's geometry and ScrollToEnd puts
 * the content's end at the bottom, and both end in Update(0). Update bends a drag that carries the
 * content past either end with Bend, or, with no drag, pulls offset back inside the content. It
 * then derives the first/last window of rows from offset plus drag.
 */
#include "operator/list_scroll.h"

#include <cmath>
#include <cstdint>

namespace {

// trunc(v^0.7) of a non-negative overscroll.
int32_t Bend(int64_t v) {
    if (v <= 0) return 0;
    return static_cast<int32_t>(std::pow(static_cast<double>(v), ListScroll::kRubberBand));
}

}  // namespace

void ListScroll::Set(int newOrigin, int newVisible, int newPitch, int newCount) {
    origin = newOrigin;
    visible = newVisible;
    if (newPitch >= 0) pitch = newPitch;
    if (newCount >= 0) count = newCount;
    Update(0);
}

ListScroll* ListScroll::Update(int newDrag) {
    // 64-bit intermediates: count * pitch of a long queue must not wrap.
    const int64_t length = static_cast<int64_t>(count) * pitch;
    drag = newDrag;
    const int64_t a = static_cast<int64_t>(offset) + drag;
    if (drag != 0) {
        // Past the top the whole overshoot is bent: offset 0 and drag 100 give drag 25, since
        // 100^0.7 is about 25.1.
        if (a > 0) {
            drag = Bend(a) - offset;
        } else if (a + length < visible) {
            if (length < visible)
                drag = -Bend(-static_cast<int64_t>(drag));
            else
                drag = static_cast<int32_t>((visible - length - offset) - Bend(visible - (a + length)));
        }
    } else {
        const int64_t full = length >= visible ? length : 0;
        if (a > 0) offset = 0;
        if (full != 0 && offset + full < visible)
            offset = static_cast<int32_t>(visible - full);
        else if (full == 0 && offset + length < visible)
            offset = 0;
    }
    if (pitch != 0) {
        int64_t f = -(static_cast<int64_t>(offset) + drag) / pitch;
        if (f < 0) f = 0;
        // One extra row covers a row shown only in part: offset -250, pitch 100 and visible 300
        // give rows 2 up to 6 (clamped to count).
        int64_t l = f + (static_cast<int64_t>(visible) + pitch - 1) / pitch + 1;
        if (l > count) l = count;
        first = static_cast<int32_t>(f);
        last = static_cast<int32_t>(l);
    }
    return this;
}

void ListScroll::ScrollToEnd() {
    offset = static_cast<int32_t>(visible - static_cast<int64_t>(count) * pitch);
    Update(0);
}
