/*
 * Keeps the editor's model of a layout being composed: placed images with pixel positions and
 * sizes, and the layout's print mode and resolution. Values move between editor pixels,
 * millimetres (pixels × scale) and printer dots (mm × dpi / 25.4), and round trips go through the
 * layout's own resolution. AddImage is the single place an image enters: it checks mode
 * compatibility, fixes the resolution from the first image, sizes the entry and places it. Open,
 * clear and rename push undo records before each change. BuildLayout checks every value against 32
 * bits before it writes a stored layout, which QueueLayout and SaveToArchive then hand on.
 */
#include "operator/layout_editor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <climits>
#include <optional>

#include "operator/outq_print.h"
#include "operator/queue_load.h"
#include "operator/undo_stack.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"

namespace {

constexpr double kMmPerInch = 25.4;

// Header fields are fixed-size char arrays that may lack a terminator, so the length is bounded by
// the array size.
std::string HeaderText(const char* text, std::size_t size) {
    return std::string(text, strnlen(text, size));
}

// Dots, rounded; kept within 32 bits (BuildLayout refuses what does not fit).
int32_t Round(double v) {
    // A NaN compares unequal to itself and maps to 0 rather than reaching the cast.
    if (!(v == v)) return 0;
    return static_cast<int32_t>(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
}

// A value in dots of the stored layout, which holds 32 bits; nullopt when it does not fit.
std::optional<int32_t> Dots32(double v) {
    const double r = std::round(v);
    // Written as a negated range test so a NaN also fails and gives nullopt.
    if (!(r >= INT32_MIN && r <= INT32_MAX)) return std::nullopt;
    return static_cast<int32_t>(r);
}

}  // namespace

// Truncates toward zero and clamps to ±kMaxPx. Callers that want rounding round before calling.
int32_t LayoutEditor::Px(double v) {
    if (!(v == v)) return 0;
    return static_cast<int32_t>(std::clamp(v, -static_cast<double>(kMaxPx), static_cast<double>(kMaxPx)));
}

double PlacedImage::WidthMm() const {
    return job ? job->widthMm : 0;
}

double PlacedImage::LengthMm() const {
    return job ? job->heightMm : 0;
}

// A null host falls back to the editor's own default host, so host_ is never null. SetHost below
// keeps the same rule.
LayoutEditor::LayoutEditor(LayoutHost* host)
    : host_(host != nullptr ? host : &defaultHost_), undo_(std::make_unique<UndoStack>(*this)) {}

LayoutEditor::~LayoutEditor() = default;

void LayoutEditor::SetHost(LayoutHost* host) {
    host_ = host != nullptr ? host : &defaultHost_;
}

double LayoutEditor::Geometry(int left, int top, int right, int bottom) {
    width = std::max(1, right - left - kRulerBand);
    height = std::max(1, bottom - top - kRulerBand);
    originX = left + kRulerBand;
    originY = top + kRulerBand;
    scale = static_cast<double>(host_->MediaWidthMm()) / width;
    selection = -1;
    return scale;
}

int LayoutEditor::LetterOf(const ImageJob& job) {
    // The print mode's letter wins over the header's. It is lowered to lower case only when the
    // mode's name has 's' as its second character.
    int l = job.printMode.letter != 0 ? job.printMode.letter : job.header.modeLetter;
    if (job.printMode.letter != 0 && job.printMode.name[1] == 's')
        l = std::tolower(static_cast<unsigned char>(l));
    return l;
}

int LayoutEditor::LevelsOf(const ImageJob& job) {
    // Bit i is set for each non-zero header level. Example: levels {2, 0, 1} give mask 0b101 = 5.
    int mask = 0;
    for (int i = 0; i < 3; ++i)
        if (job.header.levels[i] != 0) mask |= 1 << i;
    return mask;
}

bool LayoutEditor::Fits(const ImageJob& job) const {
    // An empty editor accepts any image, because the first image defines letter and levels.
    return images.empty() || (LetterOf(job) == letter && LevelsOf(job) == levels);
}

int32_t LayoutEditor::PxToDotsX(int32_t px) const {
    // Example: px 100, scale 2, xres 360 gives 100 × 2 × 360 / 25.4 = 2834.6, rounded to 2835.
    // DotsToPxX turns it back into 2835 × 25.4 / 360 / 2 = 100.01, rounded to 100.
    return Round(px * scale * xres / kMmPerInch);
}
int32_t LayoutEditor::PxToDotsY(int32_t px) const {
    return Round(px * scale * yres / kMmPerInch);
}
int32_t LayoutEditor::DotsToPxX(int32_t dots) const {
    return Px(std::round(dots * kMmPerInch / xres / scale));
}
int32_t LayoutEditor::DotsToPxY(int32_t dots) const {
    return Px(std::round(dots * kMmPerInch / yres / scale));
}

int32_t LayoutEditor::RepeatDotsX(const PlacedImage& e) const {
    // A zero repeat means the image's own size, so the header's repeat is returned as it is,
    // without going through the layout's resolution.
    if (e.repeatWidth == 0) return e.job ? e.job->header.repeatWidth : 0;
    return Round(e.repeatWidth * xres / kMmPerInch);
}

int32_t LayoutEditor::RepeatDotsY(const PlacedImage& e) const {
    if (e.repeatLength == 0) return e.job ? e.job->header.repeatLength : 0;
    return Round(e.repeatLength * yres / kMmPerInch);
}

PlacementDots LayoutEditor::Dots(int index, int32_t px, int32_t py) const {
    const PlacedImage& e = images.at(static_cast<std::size_t>(index));
    PlacementDots d;
    d.storedName = e.job ? e.job->storedName : "";
    d.repeatWidth = RepeatDotsX(e);
    d.repeatLength = RepeatDotsY(e);
    d.stepX = e.stepX;
    d.stepY = e.stepY;
    d.position = std::make_pair(PxToDotsX(px), PxToDotsY(py));
    return d;
}

// Pixel sizes from millimetres: rounded when an image is added, truncated on a rescale. An
// image smaller than one pixel still takes one, so drawing and tiling always advance.
void LayoutEditor::SizeEntry(PlacedImage& e, bool round) const {
    // Example: 25.3 mm at scale 2 is 12.65 px, which becomes 13 when rounded on add (0.5 + 12.65)
    // and 12 when truncated on a rescale.
    const double wpx = e.WidthMm() / scale, hpx = e.LengthMm() / scale;
    e.w = std::max(1, Px(round ? 0.5 + wpx : wpx));
    e.h = std::max(1, Px(round ? 0.5 + hpx : hpx));
    // A repeat wider than the drawing area in mm, or an image wider than the area in pixels, gets
    // its repeat width set to the media width.
    if (e.repeatWidth > width * scale || e.w > width)
        e.repeatWidth = static_cast<double>(host_->MediaWidthMm());
    e.repeatWidthPx = e.repeatWidth == 0 ? e.w : std::max(1, Px(e.repeatWidth / scale));
    e.repeatLengthPx = e.repeatLength == 0 ? e.h : std::max(1, Px(e.repeatLength / scale));
}

bool LayoutEditor::AddImage(int index, const PlacementDots& p, bool quiet) {
    // index may equal Count(), which appends.
    if (index < 0 || index > Count()) return false;
    if (Count() >= kMaxImages) {
        host_->Log("Layout full: image " + p.storedName + " not added");
        return false;
    }
    // The job is opened from its stored name here, and only a job in the complete state is
    // accepted.
    auto job = std::make_shared<ImageJob>(p.storedName.c_str());
    if (job->state != kJobComplete) return false;
    if (!Fits(*job)) {
        host_->Log("Layout: image " + p.storedName + " has another print mode");
        if (!quiet) host_->Refuse(kIncompatibleText);
        return false;
    }
    const bool first = images.empty();
    const JobHeader& hd = job->header;
    // A header resolution of zero or less becomes 1, so the mm conversions below never divide by
    // zero.
    const double hx = hd.xResolution > 0 ? hd.xResolution : 1, hy = hd.yResolution > 0 ? hd.yResolution : 1;
    // OpenLayout may already have set xres and yres from the stored layout, and those values are
    // kept. Otherwise the first image's print mode, or its header, sets them.
    if (first && xres <= 0) {
        xres = job->printMode.xResolution > 0 ? job->printMode.xResolution : hx;
        yres = job->printMode.yResolution > 0 ? job->printMode.yResolution : hy;
    }

    PlacedImage e;
    e.job = job;
    // Values given in dots are the layout's; values from the header are the image's own.
    if (p.repeatWidth != 0)
        e.repeatWidth = p.repeatWidth * kMmPerInch / xres;
    else if (hd.repeatWidth != 0)
        e.repeatWidth = hd.repeatWidth * kMmPerInch / hx;
    else
        e.repeatWidth = job->widthMm;
    if (p.repeatLength != 0)
        e.repeatLength = p.repeatLength * kMmPerInch / yres;
    else if (hd.repeatLength != 0)
        e.repeatLength = hd.repeatLength * kMmPerInch / hy;
    else
        e.repeatLength = job->heightMm;
    e.stepX = p.stepX != 0 ? p.stepX : hd.stepX;
    e.stepY = p.stepY != 0 ? p.stepY : hd.stepY;
    // Rounded sizing, and repeat pixels, must exist before nesting uses ExtentW and ExtentH.
    SizeEntry(e, true);

    if (p.position) {
        e.x = DotsToPxX(p.position->first);
        e.y = DotsToPxY(p.position->second);
    } else if (hd.originX == -1 || host_->SkipOrigin()) {
        const auto at = NestImage(e.ExtentW(scale), e.ExtentH(scale));
        if (!at) {
            // A first image that could not be placed leaves no resolution behind, so the next
            // first image sets it again.
            if (first) xres = yres = 0;
            host_->Log("Layout: image " + p.storedName + " is wider than the media");
            if (!quiet) host_->Refuse("<The image is wider than the media>");
            return false;
        }
        e.x = static_cast<int32_t>(at->first);
        e.y = static_cast<int32_t>(at->second);
    } else {
        e.x = Px(std::round(hd.originX * kMmPerInch / hx / scale));
        e.y = Px(std::round(hd.originY * kMmPerInch / hy / scale));
    }
    // The entry is inserted only after all checks pass, so nesting above saw only the images
    // already placed.
    images.insert(images.begin() + index, e);

    // The first image fixes the layout's letter, levels and print mode, and the copies count from
    // its header (at least 1).
    if (first) {
        letter = LetterOf(*job);
        levels = LevelsOf(*job);
        printMode = job->printMode;
        host_->LayoutModeChanged(letter, levels, job.get(), nullptr);
        host_->SetCopies(std::max<int>(1, hd.copies));
    }
    UpdateLayoutName();
    host_->Redraw();
    char line[64];
    // The header name is capped at 20 characters so the line fits the 64-byte buffer.
    std::snprintf(line, sizeof line, "Layout add new image (%.20s)", hd.name);
    host_->Log(line);
    return true;
}

bool LayoutEditor::AddImageAtEnd(const std::string& storedName, bool record) {
    PlacementDots p;
    p.storedName = storedName;
    if (!AddImage(Count(), p)) return false;
    // The undo record is pushed only after a successful add, so a refused image leaves no undo
    // step.
    if (record) undo_->Push(std::make_unique<UndoAction_AddImage>(p));
    return true;
}

bool LayoutEditor::RemoveImage(int index) {
    if (index < 0 || index >= Count()) return false;
    images.erase(images.begin() + index);
    // On an empty result the layout's mode and resolution reset, so the next image added becomes a
    // new first image.
    if (selection > Count()) selection = -1;
    if (images.empty()) {
        vscroll = 0;
        letter = levels = 0;
        xres = yres = 0;
        printMode = PrintMode{};
        host_->LayoutModeChanged(0, 0, nullptr, nullptr);
    }
    UpdateLayoutName();
    return true;
}

bool LayoutEditor::OpenLayout(const char* storedName) {
    Layout layout;
    if (storedName == nullptr || !layout.Load(storedName)) return false;
    bool ok = true;
    {
        // The group turns the name change, the removals and the additions into one undo step.
        UndoGroup group(*undo_);
        undo_->Push(std::make_unique<UndoAction_SetLayoutName>(name));
        name = HeaderText(layout.name, sizeof layout.name);
        host_->SetCopies(std::max<int>(1, layout.copies));
        while (Count() > 0) {
            const int last = Count() - 1;
            const PlacedImage& e = images.back();
            // Each removal is recorded with its position in dots before the entry goes, so undo
            // can re-add it at the same place.
            undo_->Push(std::make_unique<UndoAction_RemoveImage>(last, Dots(last, e.x, e.y)));
            RemoveImage(last);
        }
        // The stored positions are in the layout's dots.
        if (layout.printMode.xResolution > 0 && layout.printMode.yResolution > 0) {
            xres = layout.printMode.xResolution;
            yres = layout.printMode.yResolution;
        }
        for (const LayoutImage& li : layout.placements) {
            PlacementDots p;
            p.storedName = HeaderText(li.storedName, sizeof li.storedName);
            p.repeatWidth = li.repeatWidth;
            p.repeatLength = li.repeatLength;
            p.stepX = li.stepX;
            p.stepY = li.stepY;
            p.position = std::make_pair(li.x, li.y);
            // Images that fail to load are skipped and make the result false, but the rest of the
            // layout still opens.
            if (AddImage(Count(), p))
                undo_->Push(std::make_unique<UndoAction_AddImage>(p));
            else
                ok = false;
        }
        if (images.empty()) xres = yres = 0;
    }
    // A stored print mode replaces the first image's only when at least one image loaded.
    if (!images.empty()) {
        printMode = layout.printMode;
        host_->LayoutModeChanged(letter, levels, nullptr, &layout);
    }
    UpdateLayoutName();
    host_->Refresh();
    return ok;
}

void LayoutEditor::ClearLayout() {
    {
        UndoGroup group(*undo_);
        while (Count() > 0) {
            const int last = Count() - 1;
            const PlacedImage& e = images.back();
            undo_->Push(std::make_unique<UndoAction_RemoveImage>(last, Dots(last, e.x, e.y)));
            RemoveImage(last);
        }
        undo_->Push(std::make_unique<UndoAction_SetLayoutName>(name));
        name.clear();
        UpdateLayoutName();
    }
    host_->Redraw();
}

void LayoutEditor::Rename(const std::string& text) {
    undo_->Push(std::make_unique<UndoAction_SetLayoutName>(name));
    // The name is cut to one less than the stored name size, leaving room for the terminator.
    name = text.substr(0, kLayoutNameSize - 1);
    UpdateLayoutName();
}

void LayoutEditor::UpdateLayoutName() {
    std::string text = name;
    // With no explicit name, the shown name joins the images' header names with '+'. It stops
    // adding once 79 characters are reached and is then cut to 63.
    if (text.empty()) {
        for (const PlacedImage& e : images) {
            if (text.size() >= 79) break;
            if (!text.empty()) text += '+';
            if (e.job) text += HeaderText(e.job->header.name, sizeof e.job->header.name);
        }
        if (text.size() > 63) text.resize(63);
    }
    std::string label = "<Layout>";
    if (Count() >= 2) label = "<Layout> (" + std::to_string(Count()) + " <images>)";
    host_->ShowName(text, label);
}

void LayoutEditor::Rescale() {
    // Sizes are re-derived from millimetres with truncation after a scale change. Positions are
    // left in pixels.
    for (PlacedImage& e : images) SizeEntry(e, false);
}

// A stored layout holds its positions, repeats and extent in 32-bit dots: every one is worked
// out in 64 bits first, and a layout that does not fit is refused with a message, never built
// with a wrapped value.
std::unique_ptr<Layout> LayoutEditor::BuildLayout() {
    if (images.empty()) return nullptr;
    for (const PlacedImage& e : images) {
        // The same values RepeatDotsX, RepeatDotsY, PxToDotsX and PxToDotsY give, computed here in
        // doubles so out-of-range values show before the rounding into 32 bits.
        const double repeatX = e.repeatWidth == 0 ? (e.job ? e.job->header.repeatWidth : 0)
                                                  : e.repeatWidth * xres / kMmPerInch;
        const double repeatY = e.repeatLength == 0 ? (e.job ? e.job->header.repeatLength : 0)
                                                   : e.repeatLength * yres / kMmPerInch;
        const double x = e.x * scale * xres / kMmPerInch, y = e.y * scale * yres / kMmPerInch;
        const double ownW = e.job ? e.job->header.width : 0, ownH = e.job ? e.job->header.height : 0;
        if (!Dots32(x) || !Dots32(y) || !Dots32(repeatX) || !Dots32(repeatY) ||
            !Dots32(x + std::max(repeatX, ownW)) || !Dots32(y + std::max(repeatY, ownH))) {
            char line[160];
            // The message reports the image's top and length in mm, in editor terms rather than
            // dots.
            std::snprintf(line, sizeof line, "Layout refused: image at %.0f mm runs %.0f mm, beyond what a layout holds",
                          e.y * scale, std::max(e.repeatLength, e.LengthMm()));
            host_->Log(line);
            host_->Refuse(kTooLongText);
            return nullptr;
        }
    }
    auto layout = std::make_unique<Layout>();
    std::snprintf(layout->name, sizeof layout->name, "%s", host_->NameText().c_str());
    const JobHeader& first = images.front().job->header;
    std::snprintf(layout->text, sizeof layout->text, "%.*s", int(sizeof layout->text - 1), first.text);
    PrintMode mode = printMode;
    // A print mode chosen on the panel overrides the stored one, and the direction always comes
    // from the host.
    if (PrintMode chosen; host_->ChosenPrintMode(&chosen)) mode = chosen;
    mode.direction = static_cast<uint8_t>(host_->Direction());
    layout->printMode = mode;
    layout->copies = host_->Copies();
    for (const PlacedImage& e : images)
        layout->AddImage(e.job.get(), PxToDotsX(e.x), PxToDotsY(e.y), RepeatDotsX(e), RepeatDotsY(e), e.stepX,
                         e.stepY);
    layout->ComputeExtent();
    layout->RenderIcon();
    layout->images.clear();  // borrowed from the editor
    if (!layout->Save()) {
        host_->Log(std::string("Layout ") + layout->storedName + " could not be saved");
        // A save failure sets queueNotSaved, which QueueLayout reads to tell a disk failure from a
        // refusal.
        queueNotSaved = true;
        return nullptr;
    }
    return layout;
}

bool LayoutEditor::QueueLayout(int state) {
    // The flag is cleared before BuildLayout, since BuildLayout sets it only on a save failure.
    queueNotSaved = false;
    std::unique_ptr<Layout> layout = BuildLayout();
    if (!layout) return false;
    const OutQAdd added = OutQ_AddLayout(layout.get(), static_cast<uint8_t>(state));
    queueNotSaved = added == OutQAdd::NotSaved;
    if (added != OutQAdd::Queued) return false;
    // A state of 1 is logged as Play and any other value as Pause.
    host_->Log(std::string("Add new layout to OutQ (") + (state == 1 ? "Play" : "Pause") + ")");
    return true;
}

bool LayoutEditor::SaveToArchive() {
    // The layout is built and saved before the archive is looked up. The result is true when the
    // archive's AddLayout returns a non-negative value.
    std::unique_ptr<Layout> layout = BuildLayout();
    QueueDbase* archive = StoreQueues().outArchive;
    if (!layout || archive == nullptr) return false;
    return archive->AddLayout(*layout, 0, true) >= 0;
}
