// The window-facing part of ZRFwidget: layout, binding, the touch entry points and a plain
// redraw. The widgets area replaces the bodies of the kind-specific behaviour.
#include "frameworklib/ui/zrf_widget.h"

#include <cstring>
#include <mutex>
#include <string>

#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wnd.h"

namespace {

void CopyText(char* dst, size_t size, const char* src) {
    if (!src) src = "";
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = 0;
}

}  // namespace

ZRFwidget::ZRFwidget() = default;
ZRFwidget::~ZRFwidget() = default;

void ZRFwidget::Create(ZRFwnd* wnd, double gx, double gy, double gw, double gh, const char* text,
                       const char* iconName, int wid, const char* wname, uint32_t wflags, ZRFparm* parm) {
    Bind(wnd, wid, wname, wflags, parm);
    if (wnd) {
        wnd->GridToPixels(gx, gy, &x, &y);
        wnd->GridToSize(gw, gh, &width, &height);
    }
    CopyText(label, sizeof label, text);
    if (iconName && *iconName) icon = ZRFloadImage(iconName, true, true);
    if (wnd) {
        wnd->lastX = x + width;
        wnd->lastY = y + height;
    }
}

void ZRFwidget::Bind(ZRFwnd* wnd, int wid, const char* wname, uint32_t wflags, ZRFparm* parm) {
    window = wnd;
    id = wid;
    CopyText(name, sizeof name, wname);
    flags = wflags;
    kind = wflags & UI_KIND_MASK;
    requiredLevel = static_cast<int32_t>((wflags >> 21) & 7);
    parameter = parm;
    lit = 0;
    pressed = false;
    row = nullptr;
    icon.reset();
    enabled = 1;
    hasLedColour = (kind != UI_KIND_LED && (wflags & 7) != 0) ? 1 : 0;
}

void ZRFwidget::SyncValue() {}

void ZRFwidget::Draw() {
    if (!window || !exists || window->buildingPages) return;
    std::lock_guard<std::recursive_mutex> lock(window->drawMutex);
    window->RestoreBackground(x, y, width, height);
    if (visible && !blinkOff) {
        ZRFdc& dc = window->screen;
        if (kind == UI_KIND_BUTTON) {
            const int state = !enabled ? 0 : pressed ? 3 : lit ? 4 : 1;
            dc.DrawButton(x, y, width, height, (flags & UI_ALTERNATE_SKIN) ? 1 : 0, state);
        }
        if (icon)
            dc.DrawBitmap(x + (width - icon->width()) / 2, y + (height - icon->height()) / 2, icon.get(),
                          255);
        if (label[0] && (flags & UI_FONT_NONE) != UI_FONT_NONE) {
            dc.SetBkMode(true);
            dc.SelectFont(flags);
            dc.SetTextColor(0, 0, 0);
            dc.DrawTextBoxA(label, x, y, width, height, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        }
        if (child && child->exists) child->Draw();
    }
    window->Present(x, y, width, height);
}

void ZRFwidget::TouchDown(uint32_t, platform::gfx::Point) {
    if (!enabled) return;
    pressed = true;
    Draw();
    Press(0);
}

void ZRFwidget::Press(int) {
    if (window && id) window->Execute(id, 0, true);
}

void ZRFwidget::Repeat() {
    Press(0);
}

void ZRFwidget::Release(int) {
    pressed = false;
    Draw();
}

void ZRFwidget::TouchMove(uint32_t, platform::gfx::Point) {}

int ZRFwidget::HitBorder(platform::gfx::Point p) const {
    if (!(p.x > x && p.x < x + width && p.y >= y && p.y < y + height)) return 0;
    int edges = 0;
    if (p.y >= y + height - 7) edges |= 1;
    if (p.y < y + 7) edges |= 2;
    if (p.x >= x + width - 7) edges |= 4;
    if (p.x < x + 7) edges |= 8;
    return edges ? edges : 15;
}

void ZRFwidget::UpdateValue() {
    Draw();
}

void ZRFwidget::SetHighlight(int value) {
    const bool changed = (lit != 0) != (value != 0);
    lit = value;
    if (changed) Draw();
}

void ZRFwidget::Enable(bool enable) {
    if ((enabled != 0) == enable) return;
    enabled = enable ? 1 : 0;
    if (exists && id) Draw();
}

void ZRFwidget::Show(bool show) {
    if (visible == show) return;
    visible = show;
    if (exists && id) Draw();
}

void ZRFwidget::SetText(const char* text, bool force) {
    if (!force && !(flags & 0x800)) return;
    CopyText(label, 81, text);
}
