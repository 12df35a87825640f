// What the monitors share: the sources of board and PLC data, the title-bar items, colours,
// the static monitor objects and the panel's monitor keys.
#include <cstdarg>
#include <cstdio>

#include "machine/zrf_monitor_sources.h"
#include "machine/zrf_monitors.h"

namespace gfx = platform::gfx;

// A function-local static, built on the first call. Every call returns the same object.
ZRFmonitorSources& ZRFmonitorSource() {
    static ZRFmonitorSources sources;
    return sources;
}

// Asks the board callback about each slot from 0 to kBoardSlots-1. It keeps only the views the
// callback accepts and stamps each with its slot. With no callback set, the list is empty.
std::vector<ZRFboardView> ZRFmonitorSources::Boards() const {
    std::vector<ZRFboardView> out;
    if (!board) return out;
    for (int slot = 0; slot < kBoardSlots; ++slot) {
        ZRFboardView v;
        if (board(slot, &v)) {
            v.number = slot;
            out.push_back(std::move(v));
        }
    }
    return out;
}

ZRFautoMonitor autoMonitor;
ZRFdrvMonitor drvMonitors[64];
ZRFfbMonitor fbMonitors[64];
ZRFgatewayMonitor gatewayMonitor;
ZRFphaseMonitor phaseMonitor;
ZRFpidMonitor pidMonitors[32];

// Panel monitor keys 0, 1 and 2 toggle the auto, phase and gateway monitors. Any other number does
// nothing.
void ZRFtoggleMonitor(int which) {
    switch (which) {
        case 0:
            autoMonitor.Toggle();
            break;
        case 1:
            phaseMonitor.Toggle();
            break;
        case 2:
            gatewayMonitor.Toggle();
            break;
        default:
            break;
    }
}

namespace zrfmon {

// The low byte becomes the first component, the next byte the second and the third byte the third.
// The top byte is ignored. For example, 0x00FF8040 gives {0x40, 0x80, 0xFF}.
gfx::Rgb Colour(uint32_t c) {
    return {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
            static_cast<uint8_t>((c >> 16) & 0xFF)};
}

std::string Format(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Text longer than 511 characters is cut off by vsnprintf.
    return buf;
}

// Returns the x where the title items begin, so the title text can stop short of them. Boxes are
// text width plus 8 with 2-pixel gaps, at most HUD_ITEMS of them. The title font is restored at
// the end.
int ItemsLeft(HUDwnd* w, HUDdc* dc, const std::vector<ZRFmenuItem>& items) {
    dc->set_font(w->smallFont.get());
    int right = w->titleRect.right() - 2;
    // The same boxes DrawItems lays out, measured only.
    for (int i = static_cast<int>(items.size()) - 1, n = 0; i >= 0 && n < HUD_ITEMS; --i, ++n)
        right -= dc->measure_text(items[i].text).w + 8 + 2;
    dc->set_font(w->titleFont.get());
    return right;
}

// Boxes are 12 pixels high at y 2. Lit items are filled light with dark text. Unlit items are dark
// with a frame. Each box's x range is stored in w->items for hit testing. For example, text 20
// wide gives a 28-wide box, and the next box's right edge sits 2 pixels further left.
void DrawItems(HUDwnd* w, HUDdc* dc, const std::vector<ZRFmenuItem>& items) {
    const gfx::Rgb frame{0xC8, 0xC8, 0xC8}, white{0xFF, 0xFF, 0xFF}, dark{0x01, 0x01, 0x01};
    dc->set_font(w->smallFont.get());
    int right = w->titleRect.right() - 2;
    w->itemCount = 0;
    // Drawn from the right end leftwards, the last item of the list first; the window maps the
    // item stored first to the highest index.
    for (int i = static_cast<int>(items.size()) - 1; i >= 0 && w->itemCount < HUD_ITEMS; --i) {
        const gfx::Size s = dc->measure_text(items[i].text);
        const int boxWidth = s.w + 8;
        gfx::Rect box{right - boxWidth, 2, boxWidth, 12};
        if (items[i].lit) {
            dc->fill(box, frame);
            dc->set_text_colour(dark);
        } else {
            dc->fill(box, {0x28, 0x28, 0x28});
            dc->frame_rect(box, frame);
            dc->set_text_colour(white);
        }
        dc->set_text_background(false);
        gfx::Rect t = box;
        dc->draw_text(items[i].text, t, gfx::text::kCenter | gfx::text::kVCenter | gfx::text::kSingleLine);
        w->items[w->itemCount++] = {static_cast<int16_t>(box.x), static_cast<int16_t>(box.right())};
        right = box.x - 2;
    }
    dc->set_text_colour(white);
    dc->set_font(w->titleFont.get());
}

}  // namespace zrfmon
