/*
 * VNlayoutView serves as host to a LayoutEditor and as its view on the panel. It answers the
 * editor's host queries from parameters and the controller, draws the layout area with grid, tiled
 * images and rulers, and turns touches into scrolling, unit toggling, dragging with snapping,
 * removal by the remove zone and the image-properties page. The view built last is published as
 * the instance. With a panel, it installs hooks through which the queue lists drop images or open
 * layouts in it. A press records the held image by place and job, TouchMove moves and snaps it,
 * and TouchUp or TouchCancel finishes it with an undo step before EndDrag clears the touch state.
 * Two small caches keep tile and block bitmaps between draws.
 */
#include "operator/layout_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_dc.h"
#include "operator/outq_print.h"
#include "operator/queue_views.h"
#include "operator/undo_stack.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

namespace gfx = platform::gfx;

namespace {

// The view constructed last. Only that view's destructor clears it.
VNlayoutView* g_instance = nullptr;

constexpr gfx::Pen kGuidePen{{245, 178, 190}, 2, true};
constexpr gfx::Pen kGridPen{{222, 222, 222}, 1, false};
constexpr gfx::Pen kTargetPen{{222, 64, 23}, 3, false};
constexpr gfx::Pen kMajorPen{{64, 64, 64}, 1, false};
constexpr gfx::Pen kMinorPen{{144, 144, 144}, 1, false};
constexpr gfx::Pen kMarkPen{{255, 128, 128}, 1, false};

int LogChannel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

ZRFparm* Parm(int id) {
    ZRFparm* p = ZRFparm::ById(id);
    return ZRFparm::IsValid(p) ? p : nullptr;
}

// The tile of an image: its preview as a screen bitmap, made once per stored image. Kept by
// stored name, never by the job's address: a job freed (Clear, another layout opened) and a new
// one made at its address would otherwise show the old picture. A job without a stored name
// gets a tile made anew.
std::shared_ptr<ZRFbitmap> TileOf(const ImageJob* job) {
    // At most 256 entries. The oldest inserted entry is erased first; use does not change the
    // order.
    static std::vector<std::pair<std::string, std::shared_ptr<ZRFbitmap>>> cache;
    if (job == nullptr) return nullptr;
    // storedName is a fixed array that may fill completely, so strnlen bounds the read.
    const std::string name(job->storedName, strnlen(job->storedName, sizeof job->storedName));
    if (!name.empty())
        for (auto& [n, b] : cache)
            if (n == name) return b;
    const Bitmap32& src = job->previewBitmap;
    std::shared_ptr<ZRFbitmap> bmp;
    // Only the smaller of the two sizes is copied, so a preview that does not match the bitmap
    // cannot overrun either buffer.
    if (!src.Empty()) {
        bmp = std::make_shared<ZRFbitmap>(src.width, src.height);
        if (!bmp->empty())
            std::memcpy(bmp->bits(), src.pixels.data(), std::min(bmp->bytes().size(), src.pixels.size()));
    } else {
        // An image without a preview gets a 1x1 grey tile, which DrawTile stretches to the image
        // size.
        bmp = std::make_shared<ZRFbitmap>(1, 1);
        if (!bmp->empty()) {
            uint8_t grey[4] = {200, 200, 200, 255};
            std::memcpy(bmp->bits(), grey, 4);
        }
    }
    // Tiles without a name are never cached, so each draw makes them anew.
    if (name.empty()) return bmp;
    if (cache.size() >= 256) cache.erase(cache.begin());
    cache.emplace_back(name, bmp);
    return bmp;
}

// A block of kx x ky tiles of w x h px, made once per tile and size and kept: a long repeat of
// a small tile is drawn as a few blocks instead of one stretched copy per tile.
std::shared_ptr<ZRFbitmap> BlockOf(const std::shared_ptr<ZRFbitmap>& tile, int w, int h, int kx, int ky) {
    // The tile is held weakly, so the cache does not keep tiles alive. A freed tile locks to null
    // and never matches a live one.
    struct Entry {
        std::weak_ptr<ZRFbitmap> tile;
        int w, h, kx, ky;
        std::shared_ptr<ZRFbitmap> block;
    };
    static std::vector<Entry> cache;
    for (const Entry& c : cache)
        if (c.tile.lock() == tile && c.w == w && c.h == h && c.kx == kx && c.ky == ky) return c.block;
    // kx x ky tiles in one bitmap. An empty bitmap returns nullptr, and the caller then draws tile
    // by tile.
    auto block = std::make_shared<ZRFbitmap>(kx * w, ky * h);
    if (block->empty()) return nullptr;
    {
        // The canvas lives only in this scope, so drawing is finished before the block is cached
        // and returned.
        gfx::Canvas canvas(*block);
        for (int j = 0; j < ky; ++j)
            for (int i = 0; i < kx; ++i) canvas.blend({i * w, j * h, w, h}, *tile, tile->rect(), 255, true);
    }
    // At most 16 blocks. The oldest inserted block goes first.
    if (cache.size() >= 16) cache.erase(cache.begin());
    cache.push_back({tile, w, h, kx, ky, block});
    return block;
}

}  // namespace

// When set, a touch on the media-width corner calls this instead of the panel's parameter editor.
bool (*VNlayoutView::MediaWidthKeyboardHook)(VNlayoutView* view) = nullptr;

namespace {

// What the queue lists hand to the editor: to this view while it is the panel's editor, else
// to whichever editor is attached (its own add, one image at a time).
int DropOnEditor(const std::vector<std::string>& names) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return 0;
    // Only when this layout view is the panel's current editor are the names dropped through it,
    // as one undo group. Otherwise each name goes to the current editor's AddImage, and the number
    // added is returned.
    if (VNlayoutView* view = panel->LayoutView(); view != nullptr && &panel->Editor() == view)
        return view->DropImages(names);
    int added = 0;
    for (const std::string& n : names) added += panel->Editor().AddImage(n) ? 1 : 0;
    return added;
}

bool OpenInEditor(const std::string& storedName) {
    VNpanel* panel = TheVNpanel();
    // With no panel, or another editor current, the request returns true without opening anything.
    if (panel == nullptr) return true;
    if (VNlayoutView* view = panel->LayoutView(); view != nullptr && &panel->Editor() == view)
        return view->OpenLayout(storedName);
    return true;
}

}  // namespace

VNlayoutView::VNlayoutView(VNpanel* panel) : panel_(panel), editor_(this) {
    g_instance = this;
    // The queue hooks are installed only by a view that has a panel.
    if (panel_ != nullptr) {
        SourceQ_DropOnEditorHook = DropOnEditor;
        OutQ_OpenLayoutHook = OpenInEditor;
    }
}

VNlayoutView::~VNlayoutView() {
    if (g_instance == this) g_instance = nullptr;
    // Each hook is cleared only while it still points at this file's function, so a hook installed
    // elsewhere survives.
    if (panel_ != nullptr && SourceQ_DropOnEditorHook == DropOnEditor) SourceQ_DropOnEditorHook = nullptr;
    if (panel_ != nullptr && OutQ_OpenLayoutHook == OpenInEditor) OutQ_OpenLayoutHook = nullptr;
}

VNlayoutView* VNlayoutView::Instance() {
    return g_instance;
}

// ---- LayoutHost ----

// The media width in use: the operator's setting, never wider than the controller's media (a
// stored value may be wider than the media now reported); the controller's width while no
// setting is made, so nothing is placed beyond the media.
int VNlayoutView::MediaWidthMm() const {
    // A width of 0 or less from the controller falls back to the host's default.
    if (const int width = OutQ_MediaWidthMm(); width > 0) return width;
    return LayoutHost::MediaWidthMm();
}

int VNlayoutView::SpacingXMm() const {
    const ZRFparm* p = Parm(VN_PARM_NEST_X);
    // Clamped to the parameter's own range and truncated to whole mm. Without the parameter, the
    // host default applies.
    return p != nullptr ? static_cast<int>(std::clamp(p->Value(), p->Min(), p->Max()))
                        : LayoutHost::SpacingXMm();
}

int VNlayoutView::SpacingYMm() const {
    const ZRFparm* p = Parm(VN_PARM_NEST_Y);
    return p != nullptr ? static_cast<int>(std::clamp(p->Value(), p->Min(), p->Max()))
                        : LayoutHost::SpacingYMm();
}

bool VNlayoutView::SkipOrigin() const {
    // Looked up by name path, not by id. A missing or invalid parameter means no skip.
    ZRFparm* p = ZRFparm::Find("Settings.Printing.SkipOriginCommand");
    return ZRFparm::IsValid(p) && p->Value() != 0;
}

std::string VNlayoutView::NameText() const {
    ZRFparm* p = Parm(VN_PARM_LAYOUT_NAME);
    return p != nullptr ? p->Text(false) : LayoutHost::NameText();
}

void VNlayoutView::ShowName(const std::string& text, const std::string& label) {
    LayoutHost::ShowName(text, label);
    // The parameter keeps the name. The widget shows label as its text and then reloads its value
    // from the parameter.
    if (ZRFparm* p = Parm(VN_PARM_LAYOUT_NAME)) p->SetText(text.c_str(), false);
    if (panel_ != nullptr && !panel_->Offscreen() && panel_->slots[VN_PARM_LAYOUT_NAME].exists) {
        ZRFwidget& w = panel_->slots[VN_PARM_LAYOUT_NAME];
        w.SetText(label.c_str(), true);  // the label line, translated
        w.UpdateValue();                 // the name, from the parameter
    }
}

int VNlayoutView::Copies() const {
    const ZRFparm* p = Parm(VN_PARM_COPIES);
    // A count of 0 or less reads as 1.
    return p != nullptr ? std::max(1, static_cast<int>(p->Value())) : LayoutHost::Copies();
}

void VNlayoutView::SetCopies(int value) {
    LayoutHost::SetCopies(value);
    if (ZRFparm* p = Parm(VN_PARM_COPIES)) p->SetValue(value, false);
    if (panel_ != nullptr && !panel_->Offscreen() && panel_->slots[VN_PARM_COPIES].exists)
        panel_->slots[VN_PARM_COPIES].UpdateValue();
}

int VNlayoutView::Direction() const {
    const ZRFparm* p = Parm(VN_PARM_PRINT_DIR);
    // Direction 0 when the parameter is missing.
    return p != nullptr ? static_cast<int>(p->Value()) : 0;
}

void VNlayoutView::LayoutModeChanged(int letter, int levels, const ImageJob* job, const Layout* layout) {
    if (panel_ == nullptr) return;
    // The panel keeps the layout's letter and levels, then rebuilds its print-mode list for the
    // job and layout given.
    panel_->layoutLetter = letter;
    panel_->layoutLevels = levels;
    panel_->BuildPrintModeList(job, layout);
}

bool VNlayoutView::ChosenPrintMode(PrintMode* mode) const {
    return panel_ != nullptr && panel_->ChosenPrintMode(mode);
}

void VNlayoutView::Redraw() {
    Draw();
    if (panel_ != nullptr) panel_->SourceView().Draw();
}

void VNlayoutView::Refresh() {
    // Not for a touch ended as the page goes (its refresh would switch pages again from inside
    // the switch): the page shown next is refreshed as it opens.
    if (cancelling_ && panel_ != nullptr && !panel_->presentEnabled) return;
    // Only a panel on screen refreshes its page.
    if (panel_ != nullptr && !panel_->Offscreen()) panel_->RefreshPage(panel_, false);
}

void VNlayoutView::Refuse(const char* text) {
    // With a panel the text shows in a box; without one, the host handles it.
    if (panel_ != nullptr)
        panel_->OkBox(text);
    else
        LayoutHost::Refuse(text);
}

void VNlayoutView::Log(const std::string& line) {
    ZRFlog::Instance()->Print(LogChannel(), "%s", line.c_str());
}

// ---- the editor view ----

void VNlayoutView::ReadBoundSettings() {
    if (const ZRFparm* p = Parm(VN_PARM_LAYOUT_GRID)) editor_.grid = p->Value() != 0;
    if (const ZRFparm* p = Parm(VN_PARM_LAYOUT_LOCK)) editor_.lock = p->Value() != 0;
    if (const ZRFparm* p = Parm(VN_PARM_LAYOUT_UNIT)) {
        const double v = p->Value();
        // Any value other than 0 or 2 reads as unit 1.
        editor_.unit = v == 0 ? 0 : (v == 2 ? 2 : 1);  // inch, mm, else cm
        // The last metric unit is remembered, so the unit corner can toggle back to it from inch.
        if (editor_.unit != 0) metricUnit_ = editor_.unit;
    }
    // Any nonzero value reads as repeat unit 1.
    if (const ZRFparm* p = Parm(VN_PARM_REPEAT_UNIT)) editor_.repeatUnit = p->Value() != 0 ? 1 : 0;
}

void VNlayoutView::Zero() {
    // Drops every image and the name, and clears selection, scroll, the mode letter and levels,
    // and the held and properties indices.
    editor_.images.clear();
    editor_.name.clear();
    editor_.selection = -1;
    editor_.vscroll = 0;
    editor_.letter = editor_.levels = 0;
    touched_ = 0;
    propertiesIndex_ = -1;
}

void VNlayoutView::SetGeometry() {
    if (panel_ == nullptr) return;
    const int32_t* a = panel_->areas[VN_AREA_EDITOR];
    // The editor area's four values, passed as left, top, right, bottom.
    SetArea(a[0], a[1], a[2], a[3]);
}

void VNlayoutView::SetArea(int left, int top, int right, int bottom) {
    x0_ = left;
    y0_ = top;
    x1_ = right;
    y1_ = bottom;
    // Settings are read before Geometry, which may depend on the unit.
    ReadBoundSettings();
    const double before = editor_.scale;
    editor_.Geometry(x0_, y0_, x1_, y1_);
    // Images are rescaled only when the new geometry changed the scale.
    if (editor_.scale != before) editor_.Rescale();
}

bool VNlayoutView::CanUndo() const {
    // Undo() is not const, so the editor is cast to reach the stack; only a query is made.
    return const_cast<LayoutEditor&>(editor_).Undo().CanUndo();
}

bool VNlayoutView::CanRedo() const {
    return const_cast<LayoutEditor&>(editor_).Undo().CanRedo();
}

void VNlayoutView::Undo() {
    editor_.Undo().Undo();
}

void VNlayoutView::Redo() {
    editor_.Undo().Redo();
}

bool VNlayoutView::AddImage(const std::string& storedName) {
    return editor_.AddImageAtEnd(storedName, false);
}

int VNlayoutView::DropImages(const std::vector<std::string>& storedNames) {
    int added = 0;
    bool refused = false;
    {
        UndoGroup group(editor_.Undo());
        for (const std::string& name : storedNames) {
            PlacementDots p;
            p.storedName = name;
            // The first image is never checked. Later ones are refused only when their job is
            // complete and does not fit the images already placed.
            if (editor_.Count() > 0) {
                // The job is opened by name only to check whether it fits.
                ImageJob job(name.c_str());
                if (job.state == kJobComplete && !editor_.Fits(job)) {
                    refused = true;
                    continue;
                }
            }
            if (editor_.AddImage(editor_.Count(), p, true)) {
                // Each image added becomes its own undo action inside the surrounding group.
                editor_.Undo().Push(std::make_unique<UndoAction_AddImage>(p));
                ++added;
            }
        }
    }
    // One refusal box after all names were tried, however many were refused.
    if (refused) Refuse(LayoutEditor::kIncompatibleText);
    return added;
}

bool VNlayoutView::OpenLayout(const std::string& storedName) {
    const bool ok = editor_.OpenLayout(storedName.c_str());
    Redraw();
    return ok;
}

bool VNlayoutView::QueueLayout(int state) {
    const bool ok = editor_.QueueLayout(state);
    // The output view is reset whatever the queueing returned.
    if (panel_ != nullptr) panel_->OutputView().Reset();
    return ok;
}

bool VNlayoutView::QueueNotSaved() const {
    return editor_.queueNotSaved;
}

void VNlayoutView::RemoveLastImage() {
    if (editor_.RemoveImage(editor_.Count() - 1)) Redraw();
}

bool VNlayoutView::SaveToArchive() {
    return editor_.SaveToArchive();
}

void VNlayoutView::ToggleGrid() {
    editor_.grid = !editor_.grid;
    // The parameter follows the toggle, so ReadBoundSettings keeps the new state.
    if (ZRFparm* p = Parm(VN_PARM_LAYOUT_GRID)) p->SetValue(editor_.grid ? 1 : 0, false);
    DrawRulers(false);
    Draw();
}

void VNlayoutView::ApplyMediaWidth() {
    // Scale is mm per pixel. For example, 1600 mm over 1000 px gives 1.6. The max guards against a
    // zero width.
    editor_.scale = MediaWidthMm() / static_cast<double>(std::max(1, editor_.width));
    editor_.Rescale();
    // Images are nested again at the new scale, then drawn.
    editor_.NestAllImages();
    Draw();
}

void VNlayoutView::ApplySettings() {
    ReadBoundSettings();
    ApplyMediaWidth();
}

void VNlayoutView::Tick() {
    // Each tick draws one more frame of the target line. ScrollToNextImage sets 3 frames.
    if (editor_.targetFrames > 0) {
        --editor_.targetFrames;
        Draw();
    }
}

// ---- drawing ----

void VNlayoutView::Draw() {
    LayoutEditor& ed = editor_;
    // The length follows the images whether drawn or not (the rulers and scrolling read it).
    ed.length = 0;
    // An image with a repeat reaches down by its repeat length in pixels; one without reaches by
    // its own height.
    for (const PlacedImage& e : ed.images)
        ed.length = std::max(
            ed.length, e.y + (e.repeatLength != 0 ? LayoutEditor::Px(e.repeatLength / ed.scale) : e.h));
    // Nothing is drawn offscreen, without a screen bitmap or without width, but the length above
    // is still updated.
    if (panel_ == nullptr || panel_->Offscreen() || !panel_->screenBitmap || ed.width <= 0) return;
    // Recursive lock: DrawRulers takes the same mutex inside this draw.
    std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
    ZRFdc& dc = panel_->screen;
    const int ox = ed.originX, oy = ed.originY, w = ed.width, h = ed.height;
    panel_->RestoreBackground(ox, oy, w, h);
    dc.SetClip(ox, oy, w, h - 1, ZRF_RGN_COPY);
    gfx::Canvas* c = dc.GetCanvas();
    if (ed.grid && c != nullptr) {
        // Grid step in pixels: 100 mm for metric units, or 254 mm (10 in) for inch, over the
        // scale. For example, scale 1.6 gives 62.5 px.
        const double g = (ed.unit != 0 ? 100.0 : 254.0) / ed.scale;
        // Below 1 px no grid is drawn.
        if (g >= 1) {
            // Starts at the first line not above the area. For example, vscroll -500 with a step
            // of 62.5 starts at i 8, drawn at y = oy.
            for (int i = std::max(0, static_cast<int>(-ed.vscroll / g));; ++i) {
                const int y = oy + static_cast<int>(i * g) + ed.vscroll;
                if (y >= y1_) break;
                // Horizontal lines start inside the left ruler band, at x0_ + 22.
                c->line(x0_ + 22, y, ox + w, y, kGridPen);
            }
            for (int k = 0;; ++k) {
                const int x = ox + static_cast<int>(k * g);
                if (x >= ox + w) break;
                c->line(x, oy, x, oy + h, kGridPen);
            }
        }
    }
    // The clip is reset, because each image sets its own.
    dc.SetClip(0, 0, 0, 0, 0);
    for (int i = 0; i < ed.Count(); ++i) DrawLayoutImage(i);
    dc.SetClip(ox, oy, w, h - 1, ZRF_RGN_COPY);
    if (c != nullptr) {
        if (ed.guideX > 0) c->line(ox + ed.guideX, oy, ox + ed.guideX, oy + h, kGuidePen);
        if (ed.guideY > 0) c->line(ox, oy + ed.guideY, ox + w, oy + ed.guideY, kGuidePen);
        // The target line sits 50 px below the top, where ScrollToNextImage brings the next
        // image's top.
        if (ed.targetFrames > 0 && oy > 0) c->line(ox, oy + 50, ox + w, oy + 50, kTargetPen);
    }
    panel_->Present(ox, oy, w, h);
    dc.SetClip(0, 0, 0, 0, 0);
    // The rulers are redrawn in full after every draw, so their marks follow the scroll and
    // selection.
    DrawRulers(true);
}

void VNlayoutView::DrawTile(ZRFdc& dc, const ZRFbitmap* tile, const PlacedImage& e, int x, int y, int alpha) {
    if (tile != nullptr) dc.DrawBitmapStretched(x, y, e.w, e.h, tile, alpha, false);
}

void VNlayoutView::DrawLayoutImage(int index) {
    LayoutEditor& ed = editor_;
    if (panel_ == nullptr || index < 0 || index >= ed.Count()) return;
    const PlacedImage& e = ed.images[static_cast<std::size_t>(index)];
    ZRFdc& dc = panel_->screen;
    const int w = std::max(1, e.w), h = std::max(1, e.h);  // a tile always advances
    // 600 dpi when the job gives no resolution.
    const double xres = e.job && e.job->header.xResolution > 0 ? e.job->header.xResolution : 600;
    const double yres = e.job && e.job->header.yResolution > 0 ? e.job->header.yResolution : 600;
    // Step converted from dots to mm, then to pixels, rounded and wrapped to the tile width. For
    // example, 300 dots at 600 dpi is 12.7 mm; at scale 0.127 that is 100 px, and with w 80 it
    // becomes 20.
    const int sx = e.stepX != 0 ? static_cast<int>(0.5 + e.stepX * 25.4 / xres / ed.scale) % w : 0;
    const int sy = e.stepY != 0 ? static_cast<int>(0.5 + e.stepY * 25.4 / yres / ed.scale) % h : 0;
    const int ox = ed.originX, oy = ed.originY;
    const int top = oy + e.y + ed.vscroll;
    // An image wholly above or below the area is skipped.
    if (e.y + e.repeatLengthPx + ed.vscroll < 0 || top > oy + ed.height) return;
    const int left = ox + e.x;
    // The clip stops at the area's right edge.
    const int clipW = std::min(e.repeatWidthPx, ox + ed.width - left);
    const int clipTop = std::max(top, oy);
    const int clipBottom = std::min(top + e.repeatLengthPx, oy + ed.height);
    if (clipBottom - clipTop <= 0 || clipW <= 0) return;
    dc.SetClip(left, clipTop, clipW, clipBottom - clipTop - 1, ZRF_RGN_COPY);
    // Half transparent while held over the remove zone.
    const int alpha = e.removeOnDrop ? 128 : 255;
    // The shared pointer keeps the tile alive for the whole draw, even if the cache drops it.
    const std::shared_ptr<ZRFbitmap> tileHeld = TileOf(e.job.get());
    const ZRFbitmap* tile = tileHeld.get();
    // Only the rows and columns that reach the visible part are drawn.
    const int firstRow = std::max(0, (clipTop - top) / h - 1);
    // Never beyond the repeat's last row.
    const int lastRow = std::min((e.repeatLengthPx - 1) / h, (clipBottom - top) / h + 1);
    const int columns = (std::min(e.repeatWidthPx, clipW) - 1) / w + 1;
    constexpr int kBlockSide = 128;  // px; blocks pay off from a few tiles per block on
    // Tiles per block side, enough to cover 128 px and no more than needed. For example, w 20
    // gives 7 columns and, with 7 rows, 49 tiles, so a block is used. w 64 gives 2 x 2 = 4, so
    // tiles are drawn singly.
    const int kx = std::min(columns, (kBlockSide + w - 1) / w),
              ky = std::min(lastRow - firstRow + 1, (kBlockSide + h - 1) / h);
    std::shared_ptr<ZRFbitmap> block;
    // Blocks only for an unstepped repeat of at least 16 tiles.
    if (sx == 0 && sy == 0 && tile != nullptr && kx * ky >= 16) block = BlockOf(tileHeld, w, h, kx, ky);
    if (block) {
        // Without steps the tiles form a plain grid: the same grid drawn in blocks.
        for (int j = firstRow; j <= lastRow; j += ky)
            for (int i = 0; i < columns; i += kx)
                dc.DrawBitmap(left + i * w, top + j * h, block.get(), alpha);
    }
    // Stepped drawing: each row shifts right by sx more than the row above (P), and each column
    // shifts down by sy more than the column before (M), both wrapped to the tile size.
    int M = 0;  // column shift
    for (int i = 0; i < columns && !block; ++i) {
        // The shift of the first drawn row counts the rows skipped above it, computed in 64 bits.
        int P = static_cast<int>((static_cast<int64_t>(sx) * firstRow) % w);  // row shift
        for (int j = firstRow; j <= lastRow; ++j) {
            const int rowTop = top + j * h;
            // A shifted row leaves a gap at its left, filled by a tile that starts w - P left of
            // the edge.
            if (i == 0 && P != 0) DrawTile(dc, tile, e, left - (w - P), rowTop + M, alpha);
            // Likewise, a shifted column leaves a gap at its top, filled by a tile above the first
            // row.
            if (j == 0 && M != 0) DrawTile(dc, tile, e, left + i * w, rowTop - (h - M), alpha);
            DrawTile(dc, tile, e, left + i * w + P, rowTop + M, alpha);
            if (sx != 0) P = (P + sx) % w;
        }
        if (sy != 0) M = (M + sy) % h;
    }
    // A repeated image gets a frame around its first tile.
    if (e.repeatWidthPx > w || e.repeatLengthPx > h) dc.DrawRectFrame(left, top, w, h, 0, false);
    if (e.removeOnDrop) {
        // The whole icon, within the drawing area only: the image's own clip would cut it
        // down to the image (an image narrower or shorter than the icon).
        dc.SetClip(ox, oy, ed.width, ed.height - 1, ZRF_RGN_COPY);
        if (ZRFimage icon = ZRFpanel::LoadImage("Icon_RemoveImage", true, true))
            dc.DrawBitmapStretched(left, top, kIconSide, kIconSide, icon.get(), 255, false);
    }
    // The clip is reset for the next image.
    dc.SetClip(0, 0, 0, 0, 0);
}

// With full false, only the selection marks are drawn and both ruler bands presented again.
void VNlayoutView::DrawRulers(bool full) {
    LayoutEditor& ed = editor_;
    if (panel_ == nullptr || panel_->Offscreen() || !panel_->screenBitmap || ed.width <= 0) return;
    std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
    ZRFdc& dc = panel_->screen;
    gfx::Canvas* c = dc.GetCanvas();
    if (c == nullptr) return;
    const int ox = ed.originX, oy = ed.originY, w = ed.width, h = ed.height;
    // Same step as the grid, so ruler marks line up with grid lines.
    const double major = (ed.unit != 0 ? 100.0 : 254.0) / ed.scale;
    double minor = major / 10;
    // Minor marks are a tenth of a major step, or a fifth when that is under 4 px. For example,
    // major 25 px gives minor 5.
    if (minor < 4) minor = major / 5;
    // Labels in the unit's own figures: inches, centimetres or millimetres.
    const double d = ed.unit == 0 ? 25.4 : (ed.unit == 2 ? 1.0 : 10.0);
    // True when the layout reaches below the visible area.
    const bool moreBelow = h - ed.vscroll < ed.length;
    if (full && major >= 1) {
        // Top ruler.
        dc.SetClip(x0_, y0_, w + 40, 40, ZRF_RGN_COPY);
        dc.FillRectAlpha(x0_, y0_, w + 40, 40, 255, 255, 255, 255);
        dc.SelectFont(8);
        dc.SetTextColor(0, 33, 33);
        dc.SetBkMode(true);
        gfx::Rect corner{x0_ + 2, y0_ + 2, 36, 16};
        dc.DrawTextA(ed.unit == 0 ? "inch" : (ed.unit == 2 ? "mm" : "cm"), -1, &corner,
                     DT_LEFT | DT_TOP | DT_SINGLELINE);
        dc.SetClip(ox - 5, y0_, w + 5, 40, ZRF_RGN_COPY);
        if (ZRFimage bkg = ZRFpanel::LoadImage("Ruler_h_bkg", true, true))
            dc.DrawBitmap(ox, y0_, bkg.get(), 255);
        char text[32];
        for (int k = 0;; ++k) {
            const int x = ox + static_cast<int>(k * major);
            if (x >= ox + w) break;
            c->line(x, y0_ + 20, x, y0_ + 40, kMajorPen);
            // Pixel offset times mm per pixel over the unit's size. For example, 62.5 px at scale
            // 1.6 is 100 mm, labelled 10 in cm.
            std::snprintf(text, sizeof text, "%d", static_cast<int>((x - ox) * ed.scale / d + 0.5));
            gfx::Rect r{x - 20, y0_, 40, 16};
            // A figure that would run past the ruler's end ends with it instead.
            const int half = (dc.GetTextExtentA(text, -1).w + 1) / 2;
            if (x + half > ox + w) r = gfx::Rect{ox + w - 40, y0_, 40, 16};
            dc.DrawTextA(text, -1, &r, (x + half > ox + w ? DT_RIGHT : DT_CENTER) | DT_TOP | DT_SINGLELINE);
            // At most nine minor marks per step; the fifth is drawn longer.
            for (int n = 1; n <= 9; ++n) {
                const int mx = x + static_cast<int>(n * minor);
                if (mx >= ox + w || n * minor >= major) break;
                c->line(mx, n == 5 ? y0_ + 26 : y0_ + 30, mx, y0_ + 40, kMinorPen);
            }
        }
        // Left ruler.
        dc.SetClip(x0_, oy - 5, 40, h + 5, ZRF_RGN_COPY);
        dc.FillRectAlpha(x0_, oy - 5, 40, h + 5, 255, 255, 255, 255);
        if (ZRFimage bkg = ZRFpanel::LoadImage("Ruler_v_bkg", true, true))
            dc.DrawBitmap(x0_, oy - 5, bkg.get(), 255);
        if (const gfx::Font* f = panel_->PanelFont(7)) dc.SetFont(f);
        // Index of the first major mark at or above the area's top for the current scroll.
        const int firstMark = static_cast<int>(-ed.vscroll / major);
        for (int k = 0; k < h / major + 1; ++k) {
            const int yv = oy + static_cast<int>((firstMark + k) * major);
            const int y = yv + ed.vscroll;
            // While more lies below, the bottom 16 px are left for the length text.
            if (moreBelow && y >= oy + h - 16) continue;
            c->line(x0_ + 22, y, x0_ + 40, y, kMajorPen);
            // Below vscroll -273000 the labels of metric units are in metres. Inch labels stay in
            // inches.
            const bool metres = ed.vscroll < -273000;
            const double dd = metres ? (ed.unit != 0 ? 1000.0 : 25.4) : d;
            std::snprintf(text, sizeof text, "%d", static_cast<int>((yv - oy) * ed.scale / dd + 0.5));
            // Scrolled at least 27300 px but not yet in metres, a mark above the area gets no
            // label.
            if (ed.vscroll <= -27300 && !metres && y < oy) continue;
            gfx::Rect r =
                ed.vscroll <= -27300 ? gfx::Rect{x0_, y - 11, 25, 20} : gfx::Rect{x0_, y - 7, 20, 16};
            // A wider figure (four digits and more) keeps its left end in the ruler; one that
            // would pass the ruler's bottom is left out.
            r.w = std::clamp(dc.GetTextExtentA(text, -1).w, r.w, 40);
            if (r.y + r.h > oy + h) continue;
            // The label of a mark on show may reach into the corner's blank bottom; a label
            // of a mark scrolled above the band stays cut by it.
            const bool reachUp = y >= oy && r.y < oy - 5;
            if (reachUp) dc.SetClip(x0_, r.y, 40, h + oy - r.y, ZRF_RGN_COPY);
            dc.DrawTextA(text, -1, &r, DT_RIGHT | DT_TOP | DT_SINGLELINE);
            if (reachUp) dc.SetClip(x0_, oy - 5, 40, h + 5, ZRF_RGN_COPY);
            for (int n = 1; n <= 9; ++n) {
                const int my = y + static_cast<int>(n * minor);
                if (n * minor >= major || my > oy + h || (moreBelow && my > oy + h - 16)) break;
                if (my < oy) continue;
                c->line(n == 5 ? x0_ + 26 : x0_ + 30, my, x0_ + 40, my, kMinorPen);
            }
        }
        dc.SelectFont(8);
        const bool several = ed.Count() > 1;
        // The icons sit in the same 50 px bands that LayoutHitTest reads as scroll targets.
        if (ed.vscroll < -5) {
            if (ZRFimage i = ZRFpanel::LoadImage("Icon_RulerUp", true, true))
                dc.DrawBitmap(x0_, oy, i.get(), 128);
            if (several)
                if (ZRFimage i = ZRFpanel::LoadImage("Icon_RulerNextUp", true, true))
                    dc.DrawBitmap(x0_, oy + 55, i.get(), 128);
        }
        if (moreBelow) {
            if (ZRFimage i = ZRFpanel::LoadImage("Icon_RulerDown", true, true))
                dc.DrawBitmap(x0_, oy + h - 55, i.get(), 128);
            if (several)
                if (ZRFimage i = ZRFpanel::LoadImage("Icon_RulerNextDown", true, true))
                    dc.DrawBitmap(x0_, oy + h - 110, i.get(), 128);
            if (ed.unit != 0) {
                // Layout length in metres, rounded to whole centimetres. For example, 5000 px at
                // scale 1.6 is 8000 mm, shown as "8.0 m".
                const double L = static_cast<int>(ed.length * ed.scale / 10 + 0.5) / 100.0;
                // From 999 m on, whole metres keep the text short.
                if (L >= 999)
                    std::snprintf(text, sizeof text, "%d m", static_cast<int>(L));
                else
                    std::snprintf(text, sizeof text, "%.1f m", L);
            } else {
                std::snprintf(text, sizeof text, "%d in.",
                              static_cast<int>(ed.length * ed.scale / 25.4 + 0.5));
            }
            dc.SetTextColor(133, 33, 33);
            gfx::Rect r{x0_, oy + h - 14, 40, 16};
            // The ruler is 40 px wide: a longer length is written in the ruler figures' font.
            if (const gfx::Font* f = panel_->PanelFont(7); f && dc.GetTextExtentA(text, -1).w > r.w)
                dc.SetFont(f);
            dc.DrawTextA(text, -1, &r, DT_CENTER | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS);
        }
        dc.SetClip(0, 0, 0, 0, 0);
    }
    // Selection counts from 1. The marks show the held image's left edge on the top ruler and its
    // top on the left ruler.
    if (ed.selection > 0 && ed.selection <= ed.Count()) {
        const PlacedImage& e = ed.images[static_cast<std::size_t>(ed.selection - 1)];
        c->line(ox + e.x, y0_ + 5, ox + e.x, y0_ + 45, kMarkPen);
        // The top mark is drawn only while the image's top is not scrolled above the area.
        if (oy + e.y + ed.vscroll >= oy)
            c->line(x0_ + 5, oy + e.y + ed.vscroll, x0_ + 45, oy + e.y + ed.vscroll, kMarkPen);
    }
    // Both ruler bands are presented whether or not they were redrawn.
    panel_->Present(x0_, y0_, w + 40, 40);
    panel_->Present(x0_, oy, 40, h);
}

// ---- touch ----

void VNlayoutView::HitTest(int area, int x, int y, bool isDouble) {
    if (area != VN_AREA_EDITOR) return;
    // Only a hit taken while no area holds the touch claims it.
    if (LayoutHitTest(x, y, isDouble) && panel_ != nullptr && panel_->touchArea == VN_AREA_NONE &&
        !panel_->TouchEnded()) {
        // Taken without a drag: the rest of the touch does nothing. (A press that opened a page
        // or the keyboard is over: its release went there.)
        panel_->touchArea = VN_AREA_EDITOR;
        panel_->dragMode = VN_DRAG_CONSUMED;
    }
}

bool VNlayoutView::LayoutHitTest(int x, int y, bool doubleTouch) {
    LayoutEditor& ed = editor_;
    // Settings are read afresh, so the unit toggle starts from the current parameter.
    ReadBoundSettings();
    const int ox = ed.originX, oy = ed.originY;
    downX_ = x;
    downY_ = y;
    touched_ = 0;
    if (x0_ < x && x < ox && y0_ < y && y < oy) {  // the unit corner
        // Inch and the metric unit last used (cm or mm).
        if (ed.unit != 0) metricUnit_ = ed.unit;
        // For example, from cm the toggle goes to inch and back to cm; from mm it goes to inch and
        // back to mm.
        ed.unit = ed.unit != 0 ? 0 : metricUnit_;
        if (ZRFparm* p = Parm(VN_PARM_LAYOUT_UNIT)) p->SetValue(ed.unit, false);
        Draw();
        return true;
    }
    // The left ruler has bands: the top 50 px scroll to the top, the bottom 50 px to the end, and
    // the next 50 px inward on each side to the next image up or down. Anywhere else starts a
    // scroll drag.
    if (x0_ < x && x < ox && oy < y && y < oy + ed.height) {  // the left ruler
        const bool more = ed.length > ed.height - ed.vscroll;
        if (ed.vscroll < -5 && y < oy + 50) {
            ed.vscroll = 0;
        } else if (more && y > oy + ed.height - 50) {
            // Scrolls so the layout's end stands 100 px above the area's bottom.
            ed.vscroll = ed.height - ed.length - 100;
        } else if (ed.vscroll < -5 && oy + 50 < y && y < oy + 100) {
            ScrollToNextImage(ed.vscroll, true);
        } else if (more && oy + ed.height - 100 < y && y < oy + ed.height - 50) {
            ScrollToNextImage(ed.vscroll, false);
        } else {
            ed.scrollDrag = true;
            // The anchor makes TouchMove's y - anchor keep the touched point under the finger.
            ed.scrollAnchor = y - ed.vscroll;
            if (panel_ != nullptr) panel_->touchArea = VN_AREA_EDITOR;
            return true;
        }
        Draw();
        return true;
    }
    if (x1_ - 40 < x && x < x1_ && y0_ < y && y < oy) {  // the media width
        if (MediaWidthKeyboardHook != nullptr)
            MediaWidthKeyboardHook(this);
        else if (panel_ != nullptr)
            panel_->EditParameter("Media width", ZRFparm::ById(VN_PARM_MEDIA_WIDTH));
        // Confirmed or cancelled, the layout follows the width now set.
        ApplyMediaWidth();
    }
    // Touch point in layout coordinates, with the scroll removed.
    const int px = x - ox, py = y - oy - ed.vscroll;
    // Searched from the last image down, so an image drawn over others is hit first.
    for (int i = ed.Count() - 1; i >= 0; --i) {
        const PlacedImage& e = ed.images[static_cast<std::size_t>(i)];
        // The hit extent is the repeat when one is set, otherwise the image itself.
        const int wE = e.repeatWidth > 0 ? LayoutEditor::Px(e.repeatWidth / ed.scale) : e.w;
        const int hE = e.repeatLength > 0 ? LayoutEditor::Px(e.repeatLength / ed.scale) : e.h;
        // Edges are not hits: all four comparisons are strict.
        if (!(e.x < px && px < e.x + wE && e.y < py && py < e.y + hE)) continue;
        if (doubleTouch) {
            // A double touch opens the properties page for this place, even when the layout is
            // locked.
            propertiesIndex_ = i;
            if (panel_ != nullptr) panel_->OpenFloatingPage("ImageProperties");
        } else if (!ed.lock && (panel_ == nullptr || !panel_->TouchEnded())) {
            touched_ = i + 1;
            // The job is held with the place, so HeldIndex can tell whether the place still holds
            // this image.
            heldJob_ = e.job;
            ed.dragStartX = e.x;
            ed.dragStartY = e.y;
            // Selection counts from 1 and is kept in 8 bits, so places past 126 show as 127.
            ed.selection = static_cast<int8_t>(std::min(i + 1, 127));
            if (panel_ != nullptr) {
                panel_->touchArea = VN_AREA_EDITOR;
                panel_->touchedItem = i + 1;
            }
        }
        // A hit is taken even when locking or an ended touch prevented the drag.
        return true;
    }
    return false;
}

void VNlayoutView::SnapLayoutImage(int index) {
    LayoutEditor& ed = editor_;
    // The guides are cleared first, so they show only while a snap holds.
    ed.guideX = ed.guideY = -1;
    if (index < 0 || index >= ed.Count()) return;
    PlacedImage& e = ed.images[static_cast<std::size_t>(index)];
    // The left edge, centre and right edge of each repeat extent are compared, and likewise top,
    // middle and bottom.
    const int ownX[3] = {e.x, e.x + e.repeatWidthPx / 2, e.x + e.repeatWidthPx};
    const int ownY[3] = {e.y, e.y + e.repeatLengthPx / 2, e.y + e.repeatLengthPx};
    bool doneX = false, doneY = false;
    // Each axis snaps at most once, to the first pair closer than kSnap, checking images in order.
    for (int j = 0; j < ed.Count() && !(doneX && doneY); ++j) {
        if (j == index) continue;
        const PlacedImage& o = ed.images[static_cast<std::size_t>(j)];
        const int otherX[3] = {o.x, o.x + o.repeatWidthPx / 2, o.x + o.repeatWidthPx};
        const int otherY[3] = {o.y, o.y + o.repeatLengthPx / 2, o.y + o.repeatLengthPx};
        for (int k = 0; k < 3 && !doneX; ++k)
            for (int m = 0; m < 3 && !doneX; ++m) {
                const int d = ownX[k] - otherX[m];
                if (std::abs(d) < kSnap) {
                    // The difference is taken off, so the two edges meet. For example, own left
                    // 103 against other right 100 moves the image to 100.
                    e.x -= d;
                    ed.guideX = otherX[m];
                    doneX = true;
                }
            }
        for (int k = 0; k < 3 && !doneY; ++k)
            for (int m = 0; m < 3 && !doneY; ++m) {
                const int d = ownY[k] - otherY[m];
                if (std::abs(d) < kSnap) {
                    e.y -= d;
                    // The Y guide is kept in screen offset, with the scroll added; the X guide
                    // needs no scroll.
                    ed.guideY = otherY[m] + ed.vscroll;
                    doneY = true;
                }
            }
    }
}

void VNlayoutView::TouchMove(int x, int y) {
    LayoutEditor& ed = editor_;
    if (ed.scrollDrag) {
        // Never above the layout's top.
        ed.vscroll = std::min(0, y - ed.scrollAnchor);
        Draw();
        return;
    }
    // No drag when the held place no longer holds the held job.
    if (HeldIndex() < 0) return;
    PlacedImage& e = ed.images[static_cast<std::size_t>(touched_ - 1)];
    // The new place is the place at the press plus the finger's travel.
    e.x = x - downX_ + ed.dragStartX;
    e.y = y - downY_ + ed.dragStartY;
    SnapLayoutImage(touched_ - 1);
    // Its whole extent stays on the media (the pixel width is truncated, the extent is not).
    e.x = std::min(e.x, ed.width - static_cast<int>(std::ceil(e.ExtentW(ed.scale) - 1e-6)));
    // The left and top limits are applied last, so an extent wider than the area ends at x 0.
    e.x = std::max(e.x, 0);
    e.y = std::max(e.y, 0);
    // The remove zone lies left of the area beyond kRemoveMargin, or right of the area.
    const bool inZone = x < ed.originX - kRemoveMargin || x > ed.originX + ed.width;
    const bool canDraw = panel_ != nullptr && !panel_->Offscreen() && panel_->screenBitmap;
    if (inZone) {
        // On entering the zone the image is redrawn faded and the screen pushed, once per entry.
        if (!e.removeOnDrop) {
            e.removeOnDrop = true;
            Draw();
            if (canDraw) {
                panel_->PushScreen();
                screenPushed_ = true;
            }
        }
        if (canDraw) {
            std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
            // The icon's old place is restored before it is drawn at the finger.
            if (iconX_ > 0 && iconY_ > 0)
                panel_->RestoreBackground(iconX_ - 64, iconY_ - kIconSide, kIconSide, kIconSide);
            if (ZRFimage icon = ZRFpanel::LoadImage("Icon_RemoveImage", true, true))
                panel_->screen.DrawBitmapStretched(x - 64, y - kIconSide, kIconSide, kIconSide, icon.get(),
                                                   255, false);
            const int ix = iconX_ > 0 ? iconX_ : x, iy = iconY_ > 0 ? iconY_ : y;
            // One present covers both the old and the new icon places.
            panel_->Present(std::min(ix, x) - 64, std::min(iy, y) - kIconSide, std::abs(ix - x) + kIconSide,
                            std::abs(iy - y) + kIconSide);
        }
        iconX_ = x;
        iconY_ = y;
        return;
    }
    // On leaving the zone the icon is cleared and the screen popped, but only if it was pushed.
    if (e.removeOnDrop) {
        e.removeOnDrop = false;
        if (canDraw && screenPushed_) {
            std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
            panel_->RestoreBackground(iconX_ - 64, iconY_ - kIconSide, kIconSide, kIconSide);
            panel_->Present(iconX_ - 64, iconY_ - kIconSide, kIconSide, kIconSide);
            panel_->PopScreen();
        }
        screenPushed_ = false;
    }
    Draw();
}

void VNlayoutView::DrawRemoveIcon() {
    // Redraws the icon only while a pushed screen and a known place exist.
    if (!screenPushed_ || iconX_ <= 0 || iconY_ <= 0 || panel_ == nullptr || panel_->Offscreen() ||
        !panel_->screenBitmap)
        return;
    if (ZRFimage icon = ZRFpanel::LoadImage("Icon_RemoveImage", true, true)) {
        {
            std::lock_guard lock(panel_->drawMutex);
            panel_->screen.DrawBitmapStretched(iconX_ - 64, iconY_ - kIconSide, kIconSide, kIconSide,
                                               icon.get(), 255, false);
        }
        panel_->Present(iconX_ - 64, iconY_ - kIconSide, kIconSide, kIconSide);
    }
}

int VNlayoutView::HeldIndex() const {
    const int index = touched_ - 1;
    if (index < 0 || index >= editor_.Count() || !heldJob_) return -1;
    // A place whose job differs (the layout was replaced or reordered) is not the held image.
    return editor_.images[static_cast<std::size_t>(index)].job == heldJob_ ? index : -1;
}

// Every release pops the screen its press pushed on entering the remove zone, whether or not
// the held image is still in the layout.
void VNlayoutView::TouchUp(int, int) {
    LayoutEditor& ed = editor_;
    // The held place is read before any screen work, while the touch state still stands.
    const int index = HeldIndex();
    if (screenPushed_ && panel_ != nullptr) {
        std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
        // The whole panel is restored and presented, not only the icon's place.
        panel_->RestoreBackground(0, 0, VNpanel::kWidth, VNpanel::kHeight);
        panel_->Present(0, 0, VNpanel::kWidth, VNpanel::kHeight);
        panel_->PopScreen();
    }
    screenPushed_ = false;
    if (index >= 0) {
        PlacedImage& e = ed.images[static_cast<std::size_t>(index)];
        if (e.removeOnDrop) {
            const std::shared_ptr<ImageJob> job = e.job;
            RemoveHeld(index);
            if (panel_ != nullptr) panel_->SourceView().Draw();
            // A release sent by code (a box opening) while the hand that held it is still down.
            if (ZRFwnd::HandDown()) TellRemovedByCode(index, job.get());
        } else if (e.x != ed.dragStartX || e.y != ed.dragStartY) {
            PlacedImage before = e;
            before.x = ed.dragStartX;
            before.y = ed.dragStartY;
            ed.Undo().Push(std::make_unique<UndoAction_ImageProperties>(index, before));
        }
    }
    EndDrag();
    Draw();
}

void VNlayoutView::RemoveHeld(int index) {
    LayoutEditor& ed = editor_;
    // The undo step is built before the removal, from the place where the drag began, so undo puts
    // the image back there.
    auto removed = std::make_unique<UndoAction_RemoveImage>(index, ed.Dots(index, ed.dragStartX, ed.dragStartY));
    ed.RemoveImage(index);
    // Pushed once the image is gone: the push refreshes the page, whose buttons follow the
    // images left.
    ed.Undo().Push(std::move(removed));
}

// Invariant: an image the operator held over the remove zone never goes back into the layout
// by itself: a touch ended without its release (a box, a page change) removes it as the
// release there would, as one undo step, so no layout queued meanwhile carries it unseen.
void VNlayoutView::TouchCancel() {
    LayoutEditor& ed = editor_;
    if (const int index = HeldIndex(); index >= 0) {
        PlacedImage& e = ed.images[static_cast<std::size_t>(index)];
        // The image goes back to where the drag began before anything else, so a removal records
        // that place.
        e.x = ed.dragStartX;
        e.y = ed.dragStartY;
        if (e.removeOnDrop) {
            e.removeOnDrop = false;
            Log("Touch ended while an image was held for removal: image " + std::to_string(index + 1) +
                " removed (Undo brings it back)");
            const std::shared_ptr<ImageJob> job = e.job;
            // Set while removing, so the refresh caused by the undo push is skipped in Refresh.
            cancelling_ = true;
            RemoveHeld(index);
            cancelling_ = false;
            TellRemovedByCode(index, job.get());
        }
    }
    // Unlike TouchUp, nothing is presented here; the screen is only restored and popped.
    if (screenPushed_ && panel_ != nullptr) {
        std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
        panel_->RestoreBackground(0, 0, VNpanel::kWidth, VNpanel::kHeight);
        panel_->PopScreen();
    }
    screenPushed_ = false;
    EndDrag();
}

// An image removed because code ended the touch (a box, a page change) while the finger held
// it over the remove zone: the operator did not lift the finger there, so it is said on the
// screen, once the box or page that ended the touch lets the message show.
void VNlayoutView::TellRemovedByCode(int index, const ImageJob* job) {
    if (panel_ == nullptr) return;
    // header.name is a fixed array that may fill completely, so strnlen bounds the read. No job
    // gives an empty name.
    const std::string name =
        job != nullptr ? std::string(job->header.name, strnlen(job->header.name, sizeof job->header.name))
                       : "";
    panel_->PostOkBox(
        "<Image removed>\nImage " + std::to_string(index + 1) + " (" + name +
        ") was held over the remove zone when the touch was ended: it was removed. Undo brings it "
        "back.");
}

void VNlayoutView::EndDrag() {
    // Clears the selection, scroll drag, guides, held place and job, and the icon place, leaving
    // no touch state.
    editor_.selection = -1;
    editor_.scrollDrag = false;
    editor_.guideX = editor_.guideY = -1;
    touched_ = 0;
    heldJob_.reset();
    iconX_ = iconY_ = 0;
}

void VNlayoutView::ScrollToNextImage(int vscroll, bool up) {
    LayoutEditor& ed = editor_;
    // With fewer than two images there is nothing to jump between.
    if (ed.Count() < 2) return;
    const int saved = vscroll;
    ed.targetFrames = 0;
    std::vector<int> tops;
    for (const PlacedImage& e : ed.images) tops.push_back(e.y);
    if (up) {
        // Going up, tops are tried from the lowest, and the first one above the area's top comes
        // 50 px below that top. A top of 0 scrolls to 0. If none is found, the scroll goes to the
        // top.
        std::sort(tops.rbegin(), tops.rend());
        ed.vscroll = 0;
        for (int y : tops)
            if (y < -vscroll - 1) {
                ed.vscroll = y == 0 ? 0 : 50 - y;
                if (ed.vscroll < -10) ed.targetFrames = 3;
                break;
            }
    } else {
        // Going down, the first top below the 50 px line is brought to it. For example, vscroll
        // -200 and tops 0, 300, 900: 300 > 251, so vscroll becomes -250 and that top shows 50 px
        // down.
        std::sort(tops.begin(), tops.end());
        for (int y : tops)
            if (y > 51 - vscroll) {
                ed.vscroll = 50 - y;
                ed.targetFrames = 3;
                break;
            }
    }
    // A result above the top or past the layout's length restores the scroll the jump started
    // from.
    if (ed.vscroll > 0 || ed.vscroll < -ed.length) ed.vscroll = saved;
}
