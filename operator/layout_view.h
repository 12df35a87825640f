// VNlayoutView: the layout editor in touch area 2 of the main panel. It draws the composition
// (grid, tiles with their repeats and steps, snap guides, target line) and the two rulers, and
// turns touches into editing: the unit corner, the scrolling ruler, the media-width corner,
// dragging with edge snapping, the remove zone, and a double touch that opens the image's
// properties. It is the panel's editor view and the LayoutEditor's host.
//
// Touch model (user-interface thread; design note)
//   idle -> press: HitTest picks one of corner (unit), left ruler (jump or ruler drag), media
//   width, an image (drag unless locked; double touch opens the properties) -> moves: a ruler
//   drag scrolls, an image drag moves, snaps, clamps and may enter or leave the remove zone
//   (the screen is pushed while inside) -> release: removal or one undo step for the move,
//   then idle. A cancelled touch puts a dragged image back (one held over the remove zone is
//   removed, as its release there would) and pops a pushed screen.
// Threads: the user-interface thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "operator/layout_editor.h"
#include "operator/vn_views.h"

class VNpanel;
class ZRFdc;
namespace platform::gfx {
class Bitmap;
}

class VNlayoutView : public VNeditorView, public LayoutHost {
  public:
    static constexpr int kSnap = 8;           // px: an edge closer than this snaps
    static constexpr int kRemoveMargin = 70;  // px left of the drawing area where removing starts
    static constexpr int kIconSide = 128;

    explicit VNlayoutView(VNpanel* panel);
    ~VNlayoutView() override;

    // The view the pages and the source list reach (null before one is built).
    static VNlayoutView* Instance();

    LayoutEditor& Editor() { return editor_; }

    // ---- for the source list and the output list ----
    // Adds the Source.db images of these stored names at the end as one undo step; images of
    // another print mode are left out and the box is shown once. Returns how many were added.
    int DropImages(const std::vector<std::string>& storedNames);
    bool OpenLayout(const std::string& storedName);

    // ---- VNeditorView ----
    void HitTest(int area, int x, int y, bool isDouble) override;
    void TouchMove(int x, int y) override;
    void TouchUp(int x, int y) override;
    void TouchCancel() override;
    // The floating remove icon drawn again over what the page redrew beneath it (the output
    // list's buttons at each refresh), while an image is held over the remove zone.
    void DrawRemoveIcon();
    void Zero() override;
    void SetGeometry() override;
    void Draw() override;
    void Tick() override;
    int ImageCount() const override { return editor_.Count(); }
    bool CanUndo() const override;
    bool CanRedo() const override;
    void Undo() override;
    void Redo() override;
    void SetLayoutName(const std::string& name) override { editor_.Rename(name); }
    bool AddImage(const std::string& storedName) override;
    bool QueueLayout(int state) override;
    bool QueueNotSaved() const override;
    void RemoveLastImage() override;
    bool SaveToArchive() override;
    void Clear() override { editor_.ClearLayout(); }
    void NestAll() override { editor_.NestAllImages(); }
    void ToggleGrid() override;
    void ApplySettings() override;

    // ---- touch steps (public for the panel's tests) ----
    // True when the press was taken.
    bool LayoutHitTest(int x, int y, bool doubleTouch);
    void SnapLayoutImage(int index);
    void ScrollToNextImage(int vscroll, bool up);
    void DrawRulers(bool full);
    void DrawLayoutImage(int index);
    // The image a double touch selected for the properties page (-1 none).
    int PropertiesIndex() const { return propertiesIndex_; }
    void SetPropertiesIndex(int i) { propertiesIndex_ = i; }
    int TouchedItem() const { return touched_; }
    // Geometry from an area rectangle (the panel's touch area 2).
    void SetArea(int left, int top, int right, int bottom);
    // The area rectangle (left, top, right) the geometry came from.
    int AreaLeft() const { return x0_; }
    int AreaTop() const { return y0_; }
    int AreaRight() const { return x1_; }
    // Media width after the keyboard: tests set it instead of showing the keyboard.
    static bool (*MediaWidthKeyboardHook)(VNlayoutView* view);

    // ---- LayoutHost ----
    int MediaWidthMm() const override;
    int SpacingXMm() const override;
    int SpacingYMm() const override;
    bool SkipOrigin() const override;
    std::string NameText() const override;
    void ShowName(const std::string& text, const std::string& label) override;
    int Copies() const override;
    void SetCopies(int value) override;
    int Direction() const override;
    void LayoutModeChanged(int letter, int levels, const ImageJob* job, const Layout* layout) override;
    bool ChosenPrintMode(PrintMode* mode) const override;
    void Redraw() override;
    void Refresh() override;
    void Refuse(const char* text) override;
    void Log(const std::string& line) override;

  private:
    void ApplyMediaWidth();
    // Takes the held image out of the layout as one undo step (back where its drag began).
    void RemoveHeld(int index);
    void EndDrag();
    void TellRemovedByCode(int index, const ImageJob* job);
    void DrawTile(ZRFdc& dc, const platform::gfx::Bitmap* tile, const PlacedImage& e, int x, int y,
                  int alpha);
    void ReadBoundSettings();

    VNpanel* panel_;
    LayoutEditor editor_;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
    // The index of the image being dragged now, or -1 when it is no longer in the layout.
    int HeldIndex() const;

    int touched_ = 0;                     // 1-based image being dragged
    std::shared_ptr<ImageJob> heldJob_;   // that image (an entry is its image object)
    int downX_ = 0, downY_ = 0;
    uint8_t metricUnit_ = 1;     // the corner goes back to this one from inch: 1 cm, 2 mm
    int iconX_ = 0, iconY_ = 0;  // last floating remove icon (0 none)
    bool screenPushed_ = false;
    bool cancelling_ = false;  // a touch is being ended without its release
    int propertiesIndex_ = -1;
};
