// Where the operator interface's views plug into the main panel: the output-queue list (touch
// areas 1 and 4), the source-image list (area 3) and the layout editor (area 2). The panel
// owns the touch cycle, the command table and the refresh; it calls a view through these
// interfaces and never reaches into a view's state. Until a view is attached the panel uses a
// view that does nothing, so every call is safe.
//
// Threads: every call comes on the user-interface thread, except Busy(), which the panel's
// scheduling also reads there; a view that other threads read keeps its own atomics.
#pragma once

#include <string>

class ImageJob;

// The queues a list view can show (the filter buttons of the main page).
enum class VNshownQueue : int { Current = 0, Printed = 1, Archive = 2, Trash = 3 };

class VNlistView {
  public:
    virtual ~VNlistView() = default;

    // ---- touch (area is the panel's touch area of the press) ----
    // The view's hit test; it sets the panel's current area, touched item and drag mode.
    virtual void HitTest(int area, int x, int y, bool isDouble) {}
    virtual void TouchMove(int x, int y) {}
    virtual void TouchUp(int x, int y) {}
    virtual void LongPress() {}
    // Releases the scroll-bar grab at the end of a touch.
    virtual void ReleaseGrab() {}
    // The touch ends without its release (a question was asked, the release was lost): drop
    // what the press holds, such as a queue lock.
    virtual void TouchCancel() {}
    // A press elsewhere: the open item menu and the marking mode end, the list is redrawn.
    virtual void CloseMenus() {}
    // An item has its swipe menu open (printing waits until it closes).
    virtual bool MenuOpen() const { return false; }

    // ---- contents ----
    virtual void Zero() {}         // the panel's start hook: the view's record back to zero
    virtual void SetGeometry() {}  // from the panel's touch areas
    virtual void Reset() {}        // contents read again from the queue
    virtual void Draw() {}
    virtual void SelectAll() {}
    virtual void UnselectAll() {}
    virtual void Action(int type) {}  // the toolbar's actions on the marked entries
    virtual void EmptyTrash() {}
    // The queue shown (the filter buttons); a view that does more keeps this choice too.
    virtual void Show(VNshownQueue queue) { shown_ = queue; }
    virtual VNshownQueue Shown() const { return shown_; }
    virtual void UpdateToolbar() {}
    // Output list only: the active-job area.
    virtual void DrawActiveJobHeader() {}
    virtual void DrawActiveJob() {}

  protected:
    VNshownQueue shown_ = VNshownQueue::Current;
};

class VNeditorView {
  public:
    virtual ~VNeditorView() = default;

    // ---- touch (area 2) ----
    virtual void HitTest(int area, int x, int y, bool isDouble) {}
    virtual void TouchMove(int x, int y) {}
    virtual void TouchUp(int x, int y) {}  // the drop
    virtual void TouchCancel() {}

    // ---- the edited layout ----
    virtual void Zero() {}
    virtual void SetGeometry() {}
    virtual void Draw() {}
    virtual void Tick() {}  // the periodic step of the 500 ms refresh
    virtual int ImageCount() const { return 0; }
    virtual bool CanUndo() const { return false; }
    virtual bool CanRedo() const { return false; }
    virtual void Undo() {}
    virtual void Redo() {}
    // The layout name typed into widget 17 (an undo step first).
    virtual void SetLayoutName(const std::string& name) {}
    // Adds the Source.db image of this stored name; false when it cannot be added (the
    // editor refuses an image whose print mode does not fit the layout).
    virtual bool AddImage(const std::string& storedName) { return false; }
    virtual bool QueueLayout(int state) { return false; }  // 1 play, 2 pause
    // After a QueueLayout that returned false: true when the layout could not be saved (a full
    // disk: it may work later), false when it was refused for what it is.
    virtual bool QueueNotSaved() const { return false; }
    // Takes the last image added out again (no undo step).
    virtual void RemoveLastImage() {}
    virtual bool SaveToArchive() { return false; }
    virtual void Clear() {}
    virtual void NestAll() {}
    virtual void ToggleGrid() {}
    // After the settings page closed: scale from the media width, rescale, nest, redraw.
    virtual void ApplySettings() {}
};
