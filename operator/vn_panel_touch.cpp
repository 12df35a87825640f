// The panel's touch handling: the touch areas, the dispatch of presses to the views, moves,
// long presses and releases, the debug strip and the swipe helpers (design note in
// vn_panel.h).
#include <cstdlib>

#include "frameworklib/log/zrf_log.h"
#include "operator/vn_panel.h"
#include "platform/gui/window.h"
#include "platform/os/clock.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_entry.h"

namespace {

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

}  // namespace

void VNpanel::SetTouchArea(int area, int x, int y, int w, int h) {
    if (area <= 0 || area >= kAreaCount) return;
    areas[area][0] = x;
    areas[area][1] = y;
    areas[area][2] = x + w;
    areas[area][3] = y + h;
}

int VNpanel::HitTestArea(int x, int y) const {
    for (int a = 1; a < kAreaCount; ++a) {
        const int32_t* r = areas[a];
        if (r[0] < x && x < r[2] && r[1] < y && y < r[3]) return a;
    }
    return VN_AREA_NONE;
}

void VNpanel::SetMainTouchAreas() {
    // The grid comes from the framework (cells of 79 x 59 with margins on 1920 x 1080).
    const int cw = cellWidth, ch = cellHeight, ox = marginX, oy = marginY, m = areaMargin;
    const int col59 = static_cast<int>(5.9 * cw);
    const int col181 = static_cast<int>(18.1 * cw);
    SetTouchArea(VN_AREA_OUTQ, ox + m, 4 * m + 310, col59 - 2 * m, static_cast<int>(16.9 * ch) - 2 * m - 310);
    SetTouchArea(VN_AREA_EDITOR, 6 * cw + ox + m, ch + oy + m, 12 * cw - 2 * m,
                 static_cast<int>(15.9 * ch) - 2 * m);
    SetTouchArea(VN_AREA_SOURCEQ, col181 + ox + m, 2 * m + 62, col59 - 2 * m,
                 static_cast<int>(16.9 * ch) - 2 * m - 60);
    SetTouchArea(VN_AREA_ACTIVE, ox, 2 * m + 40, col59, 210);
    SetTouchArea(VN_AREA_INFO, col181 + ox, 17 * ch + oy, col59, ch);
    SetTouchArea(VN_AREA_DEBUG, 735, 1010, 220, 60);
    editor_->SetGeometry();
}

void VNpanel::NoteEndedTouch() {
    if (!HandDown()) return;  // the hand of the source that owned the touch
    endedTouchHeld_ = true;
    endedTouchAt_ = platform::tick_ms();
}

bool VNpanel::EndedTouchHeld() {
    if (!endedTouchHeld_) return false;
    if (!HandDown()) {
        endedTouchHeld_ = false;
    } else if (platform::tick_ms() - endedTouchAt_ >= kEndedTouchWaitMs) {
        // Bounded: the layout goes on as the screen shows it (what the remove zone held is out).
        ZRFlog::Instance()->Print(Channel(), "The finger of an ended touch is still down after %d s: "
                                  "the RIP's commands run", static_cast<int>(kEndedTouchWaitMs / 1000));
        endedTouchHeld_ = false;
    }
    return endedTouchHeld_;
}

void VNpanel::CancelTouch() {
    touchEnded_ = true;
    if (touchArea == VN_AREA_EDITOR) NoteEndedTouch();
    if (touchArea != VN_AREA_NONE || dragMode != VN_DRAG_NONE || touchedItem != 0) {
        outputView_->TouchCancel();
        sourceView_->TouchCancel();
        editor_->TouchCancel();
        // The release of this press, when it still comes, only clears the press record.
        releaseOnly_ = buttonDown;
    }
    touchArea = VN_AREA_NONE;
    touchedItem = 0;
    dragMode = VN_DRAG_NONE;
}

void VNpanel::TouchDispatch(int freeArea, int x, int y, bool isDouble) {
    const int area = HitTestArea(x, y);
    // A new press: the release of a touch ended early is not coming any more.
    releaseOnly_ = false;
    touchEnded_ = false;
    endedTouchHeld_ = false;  // a new press: the finger was lifted
    if (freeArea == 0) return;  // a widget press: the widget handles it
    presses[1] = {1, x, y};
    if (!ServerReady()) return;
    if (area == VN_AREA_DEBUG) touchArea = VN_AREA_DEBUG;  // the strip acts at the release
    if (touchArea != VN_AREA_NONE) return;
    dragMode = VN_DRAG_NONE;
    touchedItem = 0;
    if (area != VN_AREA_SOURCEQ) sourceView_->CloseMenus();
    if (area != VN_AREA_OUTQ) outputView_->CloseMenus();
    sourceView_->HitTest(area, x, y, isDouble);
    editor_->HitTest(area, x, y, isDouble);
    outputView_->HitTest(area, x, y, isDouble);
}

void VNpanel::OpenFloatingPage(const char* name) {
    CancelTouch();
    ShowFloatingPage(name);
}

bool VNpanel::EditParameter(const char* title, ZRFparm* parameter) {
    CancelTouch();
    return ShowKeyboard(title, parameter, false);
}

void VNpanel::TouchDown(int freeArea, int x, int y) {
    TouchDispatch(freeArea, x, y, false);
}

void VNpanel::DoubleTouch(int freeArea, int x, int y) {
    TouchDispatch(freeArea, x, y, true);
    if (freeArea != 0 && ServerReady() && HitTestArea(x, y) == VN_AREA_INFO) MaintenanceMenu();
}

void VNpanel::LongPress(int freeArea, int x, int y) {
    ZRFlog::Instance()->Print(Channel(), "LongPress: %d, %d, %d", freeArea, x, y);
    if (touchArea == VN_AREA_OUTQ)
        outputView_->LongPress();
    else if (touchArea == VN_AREA_SOURCEQ)
        sourceView_->LongPress();
}

void VNpanel::TouchMove(int freeArea, int x, int y) {
    switch (touchArea) {
        case VN_AREA_OUTQ:
        case VN_AREA_ACTIVE:
            outputView_->TouchMove(x, y);
            break;
        case VN_AREA_EDITOR:
            editor_->TouchMove(x, y);
            break;
        case VN_AREA_SOURCEQ:
            sourceView_->TouchMove(x, y);
            break;
        default:
            break;
    }
}

void VNpanel::TouchUp(int freeArea, int x, int y) {
    const int index = freeArea != 0 ? 1 : 0;
    if (releaseOnly_) {
        // The touch was ended when it asked a question: nothing of it is left to release.
        releaseOnly_ = false;
        presses[index].down = 0;
        RunWaitingImageCommands();
        return;
    }
    switch (touchArea) {
        case VN_AREA_OUTQ:
            outputView_->ReleaseGrab();
            outputView_->TouchUp(x, y);
            break;
        case VN_AREA_ACTIVE:
            outputView_->TouchUp(x, y);
            break;
        case VN_AREA_EDITOR:
            editor_->TouchUp(x, y);
            // A release sent by code (a box opening) while the finger is still down.
            NoteEndedTouch();
            break;
        case VN_AREA_SOURCEQ:
            sourceView_->ReleaseGrab();
            sourceView_->TouchUp(x, y);
            break;
        case VN_AREA_DEBUG: {
            const int dx = x - pressX;
            if (dx > kDebugSwipe && !JobStoreEnv::DumpSource()) {
                if (YesNoBox(kDebugQuestion)) JobStoreEnv::SetDumpSource(true);
            } else if (dx < -kDebugSwipe) {
                JobStoreEnv::SetDumpSource(false);
            }
            break;
        }
        default:
            break;
    }
    presses[index].down = 0;
    dragMode = VN_DRAG_NONE;
    touchedItem = 0;
    touchArea = VN_AREA_NONE;
    releaseOnly_ = false;
    // The RIP's image commands that came during the touch act on the layout as it was left.
    RunWaitingImageCommands();
}

int VNpanel::SwipeDirection(int x, int y, int x0, int y0, int* dx, int* dy) {
    const int ddx = x - x0, ddy = y - y0;
    if (dx != nullptr) *dx = ddx;
    if (dy != nullptr) *dy = ddy;
    if (std::abs(ddx) < kSwipeThreshold && std::abs(ddy) < kSwipeThreshold) return 0;
    if (std::abs(ddy) < std::abs(ddx)) return ddx >= 0 ? 1 : 2;
    return ddy >= 0 ? 4 : 3;
}

uint8_t VNpanel::SwipeMenuHit(int x, int area, int buttonWidth, const QueueEntry* entry) {
    if (entry == nullptr || area <= 0 || area >= kAreaCount || buttonWidth <= 0) return 0;
    const int u = x - entry->swipe;
    const int left = areas[area][0], right = areas[area][2];
    if (u < left) {
        const int k = (u - left - buttonWidth + 1) / buttonWidth;
        ZRFlog::Instance()->Print(Channel(), "Left: %d", k);
        // Near (-1) and far (-2) only: a swipe past the far button hits nothing.
        return k >= -2 ? entry->menu[k + 2] : 0;
    }
    if (u > right) {
        const int k = (u - right + buttonWidth - 1) / buttonWidth;
        ZRFlog::Instance()->Print(Channel(), "Right: %d", k);
        return k <= 2 ? entry->menu[k + 1] : 0;
    }
    return 0;
}
