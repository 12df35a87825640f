// LayoutEditor: the layout being composed in the editor area of the main panel, and the
// operations that change it (add, remove, open, clear, rename, rescale, nest, build).
//
// Units: editor pixels (px) on the screen, millimetres (mm = px x scale) and printer dots
// (mm = dots x 25.4 / dpi). An image's own size comes from its header size and resolutions.
// Positions, repeats and steps kept in dots (stored layouts, undo records) use the layout's
// resolution both ways and round both ways, so a position survives any number of round trips;
// values taken from an image's header (its origin, its repeat) use the header's resolution.
//
// The editor does not draw and does not read parameters: what it needs of the panel (media
// width, spacings, the shown name, copies, the layout's print mode, redraws, the refusal box)
// comes through LayoutHost, so the model runs without a screen.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printserver/print_mode.h"

class ImageJob;
class Layout;
class UndoStack;

// What the editor needs of the panel around it; every call has a harmless default.
class LayoutHost {
  public:
    virtual ~LayoutHost() = default;
    virtual int MediaWidthMm() const { return 1000; }  // parameter 74
    virtual int SpacingXMm() const { return 10; }      // parameter 78
    virtual int SpacingYMm() const { return 10; }      // parameter 79
    virtual bool SkipOrigin() const { return false; }  // "Settings.Printing.SkipOriginCommand"
    // Parameter 17 (the shown layout name) and the label of its widget.
    virtual std::string NameText() const { return nameText; }
    virtual void ShowName(const std::string& text, const std::string& label) {
        nameText = text;
        nameLabel = label;
    }
    virtual int Copies() const { return copies; }  // parameter 34
    virtual void SetCopies(int value) { copies = value; }
    virtual int Direction() const { return 0; }  // parameter 33
    // The layout's letter and levels changed (0 when the editor emptied): the panel rebuilds
    // its print-mode choices from the image or the stored layout given.
    virtual void LayoutModeChanged(int letter, int levels, const ImageJob* job, const Layout* layout) {}
    // The print mode chosen for the layout; false to keep the first image's.
    virtual bool ChosenPrintMode(PrintMode* mode) const { return false; }
    virtual void Redraw() {}                  // the editor and the source list
    virtual void Refresh() {}                 // the page (undo and redo buttons)
    virtual void Refuse(const char* text) {}  // an OK box
    virtual void Log(const std::string& line) {}

    std::string nameText, nameLabel;
    int copies = 1;
};

struct PlacedImage {
    std::shared_ptr<ImageJob> job;  // shared with undo copies; closed when the last holder goes
    int32_t x = 0, y = 0;           // px, relative to the drawing area, unscrolled
    int32_t w = 0, h = 0;           // px, at least 1
    double repeatWidth = 0;         // mm; 0 = the image's own size
    double repeatLength = 0;
    int32_t repeatWidthPx = 0;
    int32_t repeatLengthPx = 0;
    int32_t stepX = 0, stepY = 0;  // dots
    bool removeOnDrop = false;

    double WidthMm() const;
    double LengthMm() const;
    // The extent the image really occupies (its repeated area) in px.
    double ExtentW(double scale) const { return repeatWidth != 0 ? repeatWidth / scale : w; }
    double ExtentH(double scale) const { return repeatLength != 0 ? repeatLength / scale : h; }
};

// What a stored layout or an undo record knows of one placement, in dots of the layout.
struct PlacementDots {
    std::string storedName;
    int32_t repeatWidth = 0, repeatLength = 0, stepX = 0, stepY = 0;
    std::optional<std::pair<int32_t, int32_t>> position;  // none: placed as a new image
};

class LayoutEditor {
  public:
    static constexpr int kMaxImages = 128;
    static constexpr int kRulerBand = 40;
    // The longest repeat an image takes, in mm (10 km); in another unit the same length.
    static constexpr double kMaxRepeatMm = 10'000'000.0;
    // Editor pixels are kept within +-2^30, so a position plus an extent fits 32 bits.
    static constexpr int32_t kMaxPx = 1 << 30;
    static constexpr const char* kTooLongText = "<The layout is longer than a layout can hold>";
    static constexpr const char* kIncompatibleText =
        "<Some images has not been loaded due to incompatible print modes>";

    explicit LayoutEditor(LayoutHost* host = nullptr);
    ~LayoutEditor();

    LayoutHost& Host() const { return *host_; }
    void SetHost(LayoutHost* host);
    UndoStack& Undo() { return *undo_; }

    // Geometry from the editor's touch area (rulers included); returns the scale.
    double Geometry(int left, int top, int right, int bottom);
    void SetScale(double s) { scale = s; }

    // Inserts one image at index (0..count). Zeros take the image's values; without a
    // position the header origin or nesting places it. False when the image cannot be opened
    // complete, the editor is full, or its print mode or levels differ from the layout's
    // (the refusal box is shown then unless quiet).
    bool AddImage(int index, const PlacementDots& p, bool quiet = false);
    // The same from a drag or a command: at the end, one undo step (when record is set).
    bool AddImageAtEnd(const std::string& storedName, bool record);
    bool RemoveImage(int index);
    bool OpenLayout(const char* storedName);
    void ClearLayout();
    void Rename(const std::string& name);
    void UpdateLayoutName();
    void Rescale();
    // A new layout built from the composition (saved); null when empty or on a save failure.
    std::unique_ptr<Layout> BuildLayout();
    // False when nothing was queued; queueNotSaved then tells a layout whose file could not be
    // written (a full disk, may work later) from one refused for what it is.
    bool QueueLayout(int state);
    bool queueNotSaved = false;
    bool SaveToArchive();

    // Nesting: the place for a new image of W x H px, and a re-nest of every image.
    // NestImage returns nullopt when no place exists (an image wider than the area).
    std::optional<std::pair<double, double>> NestImage(double W, double H) const;
    void NestAllImages();

    // Conversions with the layout's resolution (dots of the stored layout).
    int32_t PxToDotsX(int32_t px) const;
    int32_t PxToDotsY(int32_t px) const;
    int32_t DotsToPxX(int32_t dots) const;
    int32_t DotsToPxY(int32_t dots) const;
    int32_t RepeatDotsX(const PlacedImage& e) const;
    int32_t RepeatDotsY(const PlacedImage& e) const;
    // An undo record of the entry at index, positioned at (px, py).
    PlacementDots Dots(int index, int32_t px, int32_t py) const;

    // Whether an image can join the layout (same letter and levels).
    bool Fits(const ImageJob& job) const;
    static int LetterOf(const ImageJob& job);
    static int LevelsOf(const ImageJob& job);

    // A length in px, truncated and kept within +-kMaxPx (NaN is 0).
    static int32_t Px(double v);

    int Count() const { return static_cast<int>(images.size()); }
    double MediaWidthMm() const { return width * scale; }

    // ---- state (read by the view, the pages and the undo records) ----
    int8_t selection = -1;
    bool scrollDrag = false;
    bool grid = false;
    uint8_t unit = 1;
    bool lock = true;
    uint8_t repeatUnit = 0;
    uint8_t targetFrames = 0;
    std::string name;
    int32_t originX = 0, originY = 0, width = 0, height = 0;
    double scale = 1;
    int32_t dragStartX = 0, dragStartY = 0;
    int32_t vscroll = 0;
    int32_t scrollAnchor = 0;
    int32_t length = 0;
    int32_t guideX = -1, guideY = -1;
    std::vector<PlacedImage> images;
    int letter = 0;  // layout print-mode letter, 0 when empty
    int levels = 0;
    double xres = 0, yres = 0;  // the layout's resolution, set by its first image
    PrintMode printMode;        // the first image's print mode

  private:
    void SizeEntry(PlacedImage& e, bool round) const;

    LayoutHost defaultHost_;
    LayoutHost* host_;
    std::unique_ptr<UndoStack> undo_;
    // While re-nesting: the images NestImage keeps off (empty = all of them).
    std::vector<bool> considered_;
};
