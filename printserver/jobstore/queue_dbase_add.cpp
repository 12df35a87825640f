// Entries made from image jobs and layouts (kept apart from the queue mechanics, which do not
// need the job and layout types).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "printserver/jobstore/bitmap32.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/queue_dbase.h"

namespace {

// The image's preview drawn centred into the 100 x 100 icon, aspect kept, margins left zero.
void RenderImageIcon(const ImageJob& image, QueueEntry& entry) {
    // The scale s is the larger of the two ratios to the 100-pixel side, so the longer edge fills
    // the icon; a 200 x 100 preview gives s = 2, w = 100, h = 50, x = 0, y = 25, and a 50 x 25
    // preview gives s = 0.5, so smaller previews are enlarged.
    const int pw = image.header.previewWidth;
    const int ph = image.header.previewHeight;
    if (pw <= 0 || ph <= 0 || image.previewBitmap.Empty()) return;
    constexpr int kSide = static_cast<int>(QueueEntry::kIconSide);
    const double s = std::max(pw / double(kSide), ph / double(kSide));
    const int w = static_cast<int>(pw / s);
    const int h = static_cast<int>(ph / s);
    const int x = (kSide - w) / 2;
    const int y = (kSide - h) / 2;
    Bitmap32 icon(kSide, kSide);
    DrawBitmapStretched(icon, x, y, w, h, image.previewBitmap, 255);
    // The whole 100 x 100 bitmap, margins included, replaces the entry's icon bytes.
    std::copy(icon.pixels.begin(), icon.pixels.end(), entry.Icon().begin());
}

}  // namespace

int32_t QueueDbase::AddImage(const ImageJob& image, bool save) {
    // QueueDbase is itself the lock, held over the append and the optional save so both see the
    // same queue.
    std::lock_guard<QueueDbase> lock(*this);
    QueueEntry entry;
    entry.SetName(image.storedName);
    entry.SetHeader(image.header);
    entry.SetMode(image.printMode);
    // Seconds from std::time, cut to 32 bits.
    entry.SetTime(static_cast<uint32_t>(std::time(nullptr)));
    RenderImageIcon(image, entry);
    const int32_t index = AppendLocked(entry, false);
    if (save) Save(-1);
    return index;
}

int32_t QueueDbase::AddLayout(const Layout& layout, uint8_t state, bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    QueueEntry entry;
    entry.SetName(layout.storedName);
    // strnlen bounded by the array size keeps a name that fills its array without a NUL from being
    // read past; PutText then keeps at most 255 of the 256 bytes.
    entry.SetLayoutName(std::string_view(layout.name, strnlen(layout.name, sizeof layout.name)));
    entry.SetLayoutText(std::string_view(layout.text, strnlen(layout.text, sizeof layout.text)));
    entry.SetMode(layout.printMode);
    // Copies above 65535 wrap in the 16-bit field; the image count below is cut the same way.
    entry.SetCopies(static_cast<uint16_t>(layout.copies));
    entry.SetState(state);
    entry.SetTime(static_cast<uint32_t>(std::time(nullptr)));
    entry.SetWidthMm(layout.widthMm);
    entry.SetLengthMm(layout.lengthMm);
    entry.SetImageCount(static_cast<uint16_t>(layout.placements.size()));
    entry.SetLayoutRequestMark(layout.requestMark);
    // The icon is copied only when it has exactly 100 x 100 x 4 bytes; otherwise the entry's icon
    // stays all zeros.
    if (layout.icon.pixels.size() == QueueEntry::kIconSize)
        std::copy(layout.icon.pixels.begin(), layout.icon.pixels.end(), entry.Icon().begin());
    const int32_t index = AppendLocked(entry, false);
    if (save) Save(-1);
    return index;
}
