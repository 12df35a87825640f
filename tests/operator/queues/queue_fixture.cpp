/*
 * Helpers for the queue panel tests. Free functions create layout files, fill and mark a
 * QueueDbase, read its saved file back as fixed-size records, and check from another thread
 * whether a lock, or a pair of locks, can be taken within a time limit. Queues builds a panel with
 * both queue views attached and creates the two view-mode parms that SetMode looks up by id. It
 * then drives the panel with synthetic touches. SetUp must run before the other members, and
 * TearDown clears the global hooks and parms before the base teardown.
 */
#include "queue_fixture.h"

#include <future>
#include <thread>

#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wnd.h"
#include "printserver/vn_parm_ids.h"

namespace qtest {

Stored ReadQueueFile(QueueDbase* q) {
    Stored s;
    const std::string bytes = ptest::ReadFile(q->FilePath());
    for (std::size_t off = 0; off + QueueEntry::kSize <= bytes.size(); off += QueueEntry::kSize) {
        s.names.emplace_back(bytes.c_str() + off);
        s.states.push_back(static_cast<uint8_t>(bytes[off + QueueEntry::kStateOffset]));
    }
    return s;
}

std::filesystem::path LayoutFile(const std::string& name) {
    return ptest::Store() / "layout" / (name + ".layout");
}

void MakeLayoutFile(const std::string& name) {
    ptest::WriteFile(LayoutFile(name), "layout " + name);
}

void Fill(QueueDbase* q, const std::vector<std::string>& names, uint8_t state) {
    for (const std::string& n : names) q->Append(ptest::LayoutEntry(n, state), false);
    // Saves once after all the appends, so the file holds every entry before a test reads it.
    q->Save(-1);
}

void Mark(QueueDbase* q, const std::vector<std::string>& names) {
    // Holds the queue lock while marking, and each name must already be in the queue.
    std::lock_guard<QueueDbase> lock(*q);
    for (const std::string& n : names) q->Find(n)->mark = 1;
}

bool LockFree(QueueDbase* q) {
    auto taken = std::async(std::launch::async, [q] {
        q->Lock();
        q->Unlock();
    });
    // The lock counts as held if the other thread has not taken and released it within one second.
    return taken.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

bool PairFree(QueueDbase* a, QueueDbase* b, const std::function<void()>& release) {
    std::promise<void> taken;
    std::future<void> seen = taken.get_future();
    std::thread other([&] {
        QueueLockPair both(*a, *b);
        taken.set_value();
    });
    const bool free = seen.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // The pair was not taken within three seconds, so release lets the waiting thread finish and
    // the join below returns.
    if (!free) release();
    other.join();
    return free;
}

void Queues::SetUp() {
    // A panel's start clears the skin's data folder: every test's panel loads the generated
    // skin's fonts and background, and the lists draw with its images, whatever ran before.
    ZRFgetSkin().dataFolder = VARNOLT_BINARY_DIR;
    PanelTest::SetUp();
    ZRFgetSkin().dataFolder = VARNOLT_BINARY_DIR;
    for (int id : {VN_PARM_OUTQ_VIEW_MODE, VN_PARM_SOURCEQ_VIEW_MODE})
        parms_.push_back(std::make_unique<ZRFparm>("", 0, 0, 2, static_cast<int32_t*>(nullptr), id, "%.0lf"));
    panel_->SetMainTouchAreas();
    panel_->AttachViews(OutQ_View(), SourceQ_View(), &editor_);
    OutQ_View()->Zero();
    SourceQ_View()->Zero();
    SetMode(0, 0);
}

void Queues::TearDown() {
    // Cancels any touch still in progress before the views are cleared. The hooks are globals, so
    // resetting them keeps one test's hook out of the next.
    panel_->CancelTouch();
    OutQ_View()->Zero();
    SourceQ_View()->Zero();
    OutQ_CopiesKeyboardHook = nullptr;
    OutQ_OpenLayoutHook = nullptr;
    SourceQ_DropOnEditorHook = nullptr;
    panel_->layoutLetter = 0;
    parms_.clear();
    PanelTest::TearDown();
}

void Queues::SetMode(int outMode, int sourceMode) {
    ZRFparm::ById(VN_PARM_OUTQ_VIEW_MODE)->SetValue(outMode, false);
    ZRFparm::ById(VN_PARM_SOURCEQ_VIEW_MODE)->SetValue(sourceMode, false);
    OutQ_SetGeometry();
    SourceQ_SetGeometry();
    // Row 0 at the top of the source list in these tests.
    SourceQ.scroll.offset = 0;
    SourceQ.scroll.Update(0);
}

void Queues::Down(int x, int y, bool isDouble) {
    // Advances the test clock before each press, so successive presses get increasing times.
    ptest::now += 1000;
    panel_->TouchDispatch(1, x, y, isDouble);
}

void Queues::MoveTo(int x, int y) {
    panel_->TouchMove(1, x, y);
}

void Queues::Up(int x, int y) {
    panel_->TouchUp(1, x, y);
}

void Queues::Swipe(int x, int y, int dx) {
    Down(x, y);
    // Two steps, as a finger moves: the first decides the kind of drag.
    if (dx > 12 || dx < -12) MoveTo(x + (dx > 0 ? 12 : -12), y);
    MoveTo(x + dx, y);
    Up(x + dx, y);
}

int Queues::OutRowY(int r) const {
    // Gives the centre of row r. With listRect[1]=40, offset 0 and pitch 20, row 2 gives
    // 40+0+40+10=90.
    return OutQ.listRect[1] + OutQ.scroll.offset + r * OutQ.pitch + OutQ.pitch / 2;
}

int Queues::SrcRowY(int r) const {
    return SourceQ.listRect[1] + SourceQ.scroll.offset + r * SourceQ.pitch + SourceQ.pitch / 2;
}

}  // namespace qtest
