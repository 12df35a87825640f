// Layout: what the printer prints: received images placed on the media, each possibly repeated
// over a larger area with step offsets, in one print mode, a number of times.
//
// Editing (user-interface thread): Layout() -> AddImage per placement -> ComputeExtent ->
// RenderIcon -> Save. The images are borrowed from the editor and forgotten by RenderIcon.
// Printing (panel's command thread): Layout(stored name) -> Prepare (again while it returns 1)
// -> line engine -> deleted; the images Prepare opens are owned by the layout and released by
// ReleaseImages or the destructor. The line engine's workers read placements and images while
// the layout prints; nothing changes them then.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "printserver/jobstore/bitmap32.h"
#include "printserver/jobstore/compose_state.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/jobstore/zeroed_pages.h"
#include "printserver/print_mode.h"

class ImageJob;

constexpr std::size_t kLayoutImageSize = 128;

// One placement, in printer pixels of the layout's print mode.
struct LayoutImage {
    char storedName[kStoredNameSize] = {};  // 0
    int32_t width = 0;                      // 24, from the image's header
    int32_t height = 0;                     // 28
    int32_t x = 0;                          // 32, across the media; may be < 0 (left of the edge)
    int32_t y = 0;                          // 36, along the media
    int32_t repeatWidth = 0;                // 40, 0 = no repeat
    int32_t repeatLength = 0;               // 44, 0 = no repeat
    int32_t stepX = 0;                      // 48
    int32_t stepY = 0;                      // 52; 56..127 zero

    void Serialize(std::span<uint8_t, kLayoutImageSize> out) const;
    static LayoutImage Parse(std::span<const uint8_t, kLayoutImageSize> in);
};

// ".layout" file offsets.
constexpr std::size_t kLayoutNameSize = 256;
constexpr std::size_t kLayoutTextSize = 128;
constexpr int kLayoutIconSide = 100;
constexpr std::size_t kLayoutIconBytes = kLayoutIconSide * kLayoutIconSide * 4;
constexpr std::size_t kLayoutFileName = 24;
constexpr std::size_t kLayoutFileText = 280;
constexpr std::size_t kLayoutFileIcon = 408;
constexpr std::size_t kLayoutFilePrintMode = 40408;
constexpr std::size_t kLayoutFileCopies = 40460;
constexpr std::size_t kLayoutFileCount = 40464;
constexpr std::size_t kLayoutFilePlacements = 40468;
// A layout holds what an operator places by hand or by nesting; more is a damaged file.
constexpr int32_t kMaxLayoutPlacements = 10000;

// Results of Layout::Prepare.
constexpr int kPrepareWait = 1;  // an image is still being received
constexpr int kPrepareReady = 3;
constexpr int kPrepareError = 4;          // an image failed or cannot be opened, or no placements
constexpr int kPrepareTooLarge = 5;       // memory limit
constexpr int kPrepareDepthMismatch = 6;  // an image's pixel depth is not the print mode's

constexpr uint64_t kPrintMemoryLimit = 15ull << 30;  // with "Settings.Printing.MemoryCheck"

class Layout {
  public:
    // Empty with a new stored name; with a stored name, loaded from its file.
    explicit Layout(const char* storedName = nullptr);
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    bool AddImage(ImageJob* image, int32_t x, int32_t y, int32_t repeatWidth, int32_t repeatLength,
                  int32_t stepX, int32_t stepY);
    bool Save();
    bool Load(const char* storedName);
    // True when the layout was built from a stored name and its file loaded.
    bool Loaded() const { return loaded_; }
    void ComputeExtent();
    // The 100 x 100 icon from the images' previews; shading is the skin's "IconLayoutShading2"
    // (null = a plain dark strip) drawn over the bottom of long layouts.
    void RenderIcon(const Bitmap32* shading = nullptr);
    bool ImagesPresent() const;
    // Opens the images for printing and allocates the engine's line buffers: kPrepareWait,
    // kPrepareReady, kPrepareError, kPrepareTooLarge or kPrepareDepthMismatch; memoryGiB gets
    // the estimate.
    int Prepare(double* memoryGiB = nullptr);
    void ReleaseImages();

    // Line engine (implemented with the engine).
    void StartEngine();
    std::array<uint8_t*, kLineChannels> WaitLine(int64_t line);
    void ReleaseLine(int64_t line);
    void StopEngine();  // sets stop, wakes and joins the workers
    std::array<uint8_t*, kLineChannels> ComposeLine(int slot, int64_t line);

    // Line buffer of (slot, channel): byte 0 the channel's flag, then lineBytes bytes; null
    // before Prepare.
    uint8_t* LineBuffer(int slot, int channel);

    char name[kLayoutNameSize] = {};
    char text[kLayoutTextSize] = {};
    PrintMode printMode;
    int32_t copies = 0;
    Bitmap32 icon{kLayoutIconSide, kLayoutIconSide};
    int32_t width = 0;  // extent in printer pixels
    int32_t height = 0;
    int32_t lineBytes = 0;  // one output line of one channel, set by Prepare
    float widthMm = 0;
    float lengthMm = 0;
    char storedName[kStoredNameSize] = {};
    uint32_t time = 0;  // last save, or the file's modification time after a load
    std::vector<LayoutImage> placements;
    // One per placement: borrowed from the editor while it builds the layout, owned (through
    // ownedImages_) while printing.
    std::vector<ImageJob*> images;
    uint8_t simple = 0;
    // The RIP request this layout is made for (QueueEntry::RequestMark), 0 = none: its queue
    // entry gets it; the layout's file does not hold it.
    uint64_t requestMark = 0;

    // Line engine state.
    std::atomic<int32_t> stop{0};
    std::atomic<int64_t> nextLine{0};  // the next print line a worker takes
    // Per slot: the low 32 bits of the print line that may be composed into it next (the
    // sender moves it on by the ring's size as it releases the line before). 32 bits, so a
    // worker waits on the turn itself and a release wakes only the workers of that slot.
    std::unique_ptr<std::atomic<uint32_t>[]> slotTurns;
    std::vector<std::unique_ptr<std::binary_semaphore>> filledSlots;  // slot holds a composed line
    std::vector<std::thread> workers;  // the engine's line workers, joined by StopEngine
    std::function<bool()> waitAbort;   // WaitLine gives up when it returns true (the print status request)

  private:
    bool loaded_ = false;
    std::vector<std::unique_ptr<ImageJob>> ownedImages_;
    ZeroedPages lineBuffers_;  // kLineSlots x kLineChannels x (lineBytes + 10001)
};

bool DeleteLayoutFile(const char* storedName);
