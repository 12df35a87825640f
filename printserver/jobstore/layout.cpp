/*
 * Stores print layouts: a named set of image placements with a print mode, copies and a square
 * icon. A Layout is either loaded from its .layout file by stored name or given a fresh name.
 * AddImage collects placements with borrowed ImageJob pointers, RenderIcon draws the icon from
 * those images' previews and then drops the pointers, and Save writes the file through a synced
 * temporary and a rename. Before printing, Prepare opens each placement's image itself and checks
 * its state, bit depth and memory. It then allocates the zeroed line buffers that LineBuffer hands
 * out and turns placement x and width from pixels into output bytes.
 */
#include "printserver/jobstore/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

#include "printserver/jobstore/fd_io.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_header.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/le_bytes.h"
#include "printserver/jobstore/queue_file.h"

namespace {

constexpr int32_t kLineBufferExtra = 10001;  // engine line buffer = line bytes + this
constexpr double kLongLayoutMm = 10000;      // longer layouts get an icon scaled by their width

void CopyText(char* to, std::size_t size, const char* from) {
    // snprintf cuts to size - 1 characters and terminates, so an over-long name is shortened
    // rather than written past the field.
    std::snprintf(to, size, "%s", from);
}

// The strip over the bottom of a long layout's icon when the skin has no shading image.
const Bitmap32& DefaultShading() {
    static const Bitmap32 shading = [] {
        Bitmap32 b(1, 20);
        // Only byte 3 of each pixel is set, rising from 60 to 212 down the 20 rows; the other
        // bytes stay zero.
        for (int y = 0; y < 20; ++y) b.Row(y)[3] = static_cast<uint8_t>(60 + y * 8);
        return b;
    }();
    return shading;
}

}  // namespace

// ---- LayoutImage ----

void LayoutImage::Serialize(std::span<uint8_t, kLayoutImageSize> out) const {
    uint8_t* p = out.data();
    std::memset(p, 0, kLayoutImageSize);
    // The record holds the name at 0, then eight little-endian 32-bit values at offsets 24 to 55;
    // any bytes after that stay zero.
    le::putText(p, storedName, kStoredNameSize);
    le::put32(p + 24, static_cast<uint32_t>(width));
    le::put32(p + 28, static_cast<uint32_t>(height));
    le::put32(p + 32, static_cast<uint32_t>(x));
    le::put32(p + 36, static_cast<uint32_t>(y));
    le::put32(p + 40, static_cast<uint32_t>(repeatWidth));
    le::put32(p + 44, static_cast<uint32_t>(repeatLength));
    le::put32(p + 48, static_cast<uint32_t>(stepX));
    le::put32(p + 52, static_cast<uint32_t>(stepY));
}

LayoutImage LayoutImage::Parse(std::span<const uint8_t, kLayoutImageSize> in) {
    const uint8_t* p = in.data();
    LayoutImage li;
    le::getText(li.storedName, p, kStoredNameSize);
    li.width = static_cast<int32_t>(le::get32(p + 24));
    li.height = static_cast<int32_t>(le::get32(p + 28));
    li.x = static_cast<int32_t>(le::get32(p + 32));
    li.y = static_cast<int32_t>(le::get32(p + 36));
    li.repeatWidth = static_cast<int32_t>(le::get32(p + 40));
    li.repeatLength = static_cast<int32_t>(le::get32(p + 44));
    li.stepX = static_cast<int32_t>(le::get32(p + 48));
    li.stepY = static_cast<int32_t>(le::get32(p + 52));
    return li;
}

// ---- Layout ----

Layout::Layout(const char* name) {
    if (name) {
        CopyText(storedName, sizeof storedName, name);
        // loaded_ records whether the file was read. On failure, storedName still holds the
        // requested name and the other fields keep their defaults, except time, which Load may
        // already have set.
        loaded_ = Load(name);
    } else {
        // Without a name, the layout gets a new stored name and nothing is read; it exists on disk
        // only after Save.
        CopyText(storedName, sizeof storedName, NewStoredName(StoredNameKind::Layout).c_str());
    }
}

Layout::~Layout() {
    // The workers read the images: they end before the images go.
    StopEngine();
    ReleaseImages();
}

bool Layout::AddImage(ImageJob* image, int32_t x, int32_t y, int32_t repeatWidth, int32_t repeatLength,
                      int32_t stepX, int32_t stepY) {
    // A null image adds nothing, so placements and images stay the same length and stay paired by
    // index; the pointer is borrowed and never put into ownedImages_.
    if (!image) return false;
    LayoutImage li;
    CopyText(li.storedName, sizeof li.storedName, image->storedName);
    // The placement copies the image's size in pixels at the moment it is added.
    li.width = image->header.width;
    li.height = image->header.height;
    li.x = x;
    li.y = y;
    li.repeatWidth = repeatWidth;
    li.repeatLength = repeatLength;
    li.stepX = stepX;
    li.stepY = stepY;
    placements.push_back(li);
    images.push_back(image);
    return true;
}

bool Layout::Save() {
    const std::string path = StoreFile(kStoreLayout, storedName, ".layout");
    if (path.empty()) return false;
    // The buffer is the fixed head up to kLayoutFilePlacements followed by one record per
    // placement. It is zero-filled, so head bytes not set below are written as zero.
    std::vector<uint8_t> bytes(kLayoutFilePlacements + kLayoutImageSize * placements.size(), 0);
    uint8_t* p = bytes.data();
    le::putText(p, storedName, kStoredNameSize);
    le::putText(p + kLayoutFileName, name, kLayoutNameSize);
    le::putText(p + kLayoutFileText, text, kLayoutTextSize);
    // An icon of any other size, such as the empty one of a new layout, leaves the icon area zero.
    if (icon.pixels.size() == kLayoutIconBytes)
        std::memcpy(p + kLayoutFileIcon, icon.pixels.data(), kLayoutIconBytes);
    printMode.Serialize(std::span<uint8_t>(bytes).subspan(kLayoutFilePrintMode).first<kPrintModeSize>());
    le::put32(p + kLayoutFileCopies, static_cast<uint32_t>(copies));
    le::put32(p + kLayoutFileCount, static_cast<uint32_t>(placements.size()));
    // time is updated in memory only; it is not written into the file, and Load takes it from the
    // file's modification time.
    time = static_cast<uint32_t>(::time(nullptr));
    for (std::size_t i = 0; i < placements.size(); ++i)
        placements[i].Serialize(std::span<uint8_t>(bytes)
                                    .subspan(kLayoutFilePlacements + i * kLayoutImageSize)
                                    .first<kLayoutImageSize>());
    // A queue entry names this file once it is saved, so the file is durable first: written
    // beside it, synced, renamed over it, and the folder synced.
    const StoreSaveScope saving;  // the program's end waits for it, or it does not start
    // If the scope cannot start, nothing is written and the old file stays.
    if (!saving) return false;
    QueueFileOps& ops = queue_file_ops();
    const std::string tmp = path + ".tmp";
    const int fd = ops.Create(tmp);
    if (fd < 0) return false;
    bool ok = ops.Write(fd, bytes.data(), bytes.size());
    ok = ok && ops.Sync(fd);
    // Close runs even when the write or sync failed, and its result is folded in afterwards, so
    // the descriptor is released either way.
    ok = ops.Close(fd) && ok;
    // The old file stays in place until the rename, so a reader never meets a partly written
    // layout under the real name.
    ok = ok && ops.Rename(tmp, path);
    if (!ok) {
        // On any failure the temporary file is removed and the existing layout file is left as it
        // was.
        ops.Remove(tmp);
        return false;
    }
    // Syncing the folder makes the rename durable; a failure here returns false although the new
    // file is already in place.
    return ops.SyncFolder(std::filesystem::path(path).parent_path().string());
}

bool Layout::Load(const char* name_) {
    // A null name is looked up as an empty name; an empty path from StoreFile means no file.
    const std::string path = StoreFile(kStoreLayout, name_ ? name_ : "", ".layout");
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The size from fstat bounds the placement count before any record buffer is sized.
    const bool statOk = ::fstat(fd, &st) == 0;
    std::vector<uint8_t> bytes(kLayoutFilePlacements);
    bool ok = statOk && ReadAll(fd, bytes.data(), bytes.size());
    int32_t count = 0;
    if (ok) {
        // A count of 3 needs at least kLayoutFilePlacements + 3 * kLayoutImageSize bytes; the
        // product is taken in 64 bits after the count is bounded by kMaxLayoutPlacements.
        count = static_cast<int32_t>(le::get32(bytes.data() + kLayoutFileCount));
        // A count the file cannot hold is a damaged file: nothing of it is used.
        ok = count >= 0 && count <= kMaxLayoutPlacements &&
             static_cast<uint64_t>(st.st_size) >=
                 kLayoutFilePlacements + kLayoutImageSize * static_cast<uint64_t>(count);
    }
    // Records are read only after the count has passed the size check.
    std::vector<uint8_t> records;
    if (ok) {
        records.resize(kLayoutImageSize * static_cast<std::size_t>(count));
        ok = ReadAll(fd, records.data(), records.size());
    }
    ::close(fd);
    // time comes from the file's modification time even when the contents prove unusable, and is 0
    // if fstat failed.
    time = statOk ? static_cast<uint32_t>(st.st_mtime) : 0;
    if (!ok) return false;

    const uint8_t* p = bytes.data();
    le::getText(storedName, p, kStoredNameSize);
    le::getText(name, p + kLayoutFileName, kLayoutNameSize);
    le::getText(text, p + kLayoutFileText, kLayoutTextSize);
    // The icon is always rebuilt at full size and filled from the file, so a loaded icon has
    // exactly the size Save writes back.
    icon = Bitmap32(kLayoutIconSide, kLayoutIconSide);
    std::memcpy(icon.pixels.data(), p + kLayoutFileIcon, kLayoutIconBytes);
    printMode = PrintMode::Parse(
        std::span<const uint8_t>(bytes).subspan(kLayoutFilePrintMode).first<kPrintModeSize>());
    copies = static_cast<int32_t>(le::get32(p + kLayoutFileCopies));
    // Placements are replaced, not appended; images is left alone, so pairing with images only
    // comes from a later Prepare or AddImage.
    placements.clear();
    for (int32_t i = 0; i < count; ++i)
        placements.push_back(LayoutImage::Parse(std::span<const uint8_t>(records)
                                                    .subspan(static_cast<std::size_t>(i) * kLayoutImageSize)
                                                    .first<kLayoutImageSize>()));
    // Width, height and their millimetre lengths are not in the file; they are derived here from
    // the placements.
    ComputeExtent();
    return true;
}

void Layout::ComputeExtent() {
    // The minimums start at 0, so the extent always runs from the origin, or from a negative
    // offset, to the farthest edge. With no placements, the maximums stay at INT32_MIN and width
    // and height come out as INT32_MIN.
    int64_t minX = 0, minY = 0, maxX = INT32_MIN, maxY = INT32_MIN;
    for (const LayoutImage& li : placements) {
        minX = std::min<int64_t>(minX, li.x);
        minY = std::min<int64_t>(minY, li.y);
        // A non-zero repeat width replaces the image width as the horizontal reach: x 100, width
        // 50, repeat 400 reaches 500.
        maxX = std::max<int64_t>(maxX,
                                 static_cast<int64_t>(li.x) + (li.repeatWidth ? li.repeatWidth : li.width));
        maxY = std::max<int64_t>(
            maxY, static_cast<int64_t>(li.y) + (li.repeatLength ? li.repeatLength : li.height));
    }
    width = static_cast<int32_t>(std::clamp<int64_t>(maxX - minX, INT32_MIN, INT32_MAX));
    height = static_cast<int32_t>(std::clamp<int64_t>(maxY - minY, INT32_MIN, INT32_MAX));
    // Multiplying by 25.4 mm per inch and dividing by dots per inch gives millimetres: 3600 pixels
    // at 360 dpi give 254 mm. A zero resolution gives 0 instead of dividing.
    widthMm = printMode.xResolution ? static_cast<float>(width * 25.4f / printMode.xResolution) : 0.0f;
    lengthMm = printMode.yResolution ? static_cast<float>(height * 25.4f / printMode.yResolution) : 0.0f;
}

void Layout::RenderIcon(const Bitmap32* shading) {
    Bitmap32 bmp(kLayoutIconSide, kLayoutIconSide);
    // Layouts longer than kLongLayoutMm are scaled by width alone, so their full width spans the
    // icon while their length runs past the bottom.
    const bool isLong = lengthMm > kLongLayoutMm;
    double s;
    int64_t centreHeight;
    if (isLong) {
        s = width / 100.0;
        centreHeight = width;
    } else {
        // Otherwise the larger side sets the scale: a 2000 x 500 layout gives s = 20 and is drawn
        // 100 x 25, centred with top = 37.
        s = std::max(width / 100.0, height / 100.0);
        centreHeight = height;
    }
    // A scale of zero or below, as for an empty extent, draws no tiles.
    if (s > 0) {
        const int W = static_cast<int>(width / s);
        const int H = static_cast<int>(centreHeight / s);
        const int left = (100 - W) / 2;
        const int top = (100 - H) / 2;
        // Placements and images are paired by index, and drawing stops at the shorter list;
        // entries without an image, a preview or a positive size are skipped.
        for (std::size_t i = 0; i < placements.size() && i < images.size(); ++i) {
            const LayoutImage& pl = placements[i];
            const ImageJob* image = images[i];
            if (!image || image->previewBitmap.Empty() || pl.width <= 0 || pl.height <= 0) continue;
            const Bitmap32& tile = image->previewBitmap;
            // Tiles are at least one pixel, so the divisions and modulo by tw and th below never
            // see zero.
            const int tw = std::max(1, static_cast<int>(pl.width / s));
            const int th = std::max(1, static_cast<int>(pl.height / s));
            const int x0 = left + static_cast<int>(pl.x / s);
            const int y0 = top + static_cast<int>(pl.y / s);
            // One tile plus as many whole image widths as the repeat holds: repeat 1000 over width
            // 300 gives 4 columns, the last one cut by the clip.
            int64_t columns = pl.repeatWidth ? pl.repeatWidth / pl.width + 1 : 1;
            int64_t rows = pl.repeatLength ? pl.repeatLength / pl.height + 1 : 1;
            // Tiles beyond the icon's edge are never visible: a fine repeat over a long area
            // would otherwise draw millions of them.
            columns = std::clamp<int64_t>(columns, 0, std::max(0, 100 - x0) / tw + 3);
            // The cap is the number of tiles that fit between the start and the icon's edge, plus
            // three: x0 = 10 and tw = 30 allow 90 / 30 + 3 = 6 columns.
            rows = std::clamp<int64_t>(rows, 0, std::max(0, 100 - y0) / th + 3);
            // Steps are scaled to icon pixels and rounded: sx shifts each successive row sideways,
            // and sy shifts each successive column down.
            const int sx = pl.stepX ? static_cast<int>(0.5 + pl.stepX / s) : 0;
            const int sy = pl.stepY ? static_cast<int>(0.5 + pl.stepY / s) : 0;
            // The clip is the placement's repeat area, or the single image, so shifted and extra
            // tiles do not spill outside it.
            const ClipRect clip{x0, y0, static_cast<int>((pl.repeatWidth ? pl.repeatWidth : pl.width) / s),
                                static_cast<int>((pl.repeatLength ? pl.repeatLength : pl.height) / s)};
            if (clip.w <= 0 || clip.h <= 0) continue;
            int v = 0;
            for (int64_t c = 0; c < columns; ++c) {
                int u = 0;
                for (int64_t r = 0; r < rows; ++r) {
                    const int cx = static_cast<int>(c), ry = static_cast<int>(r);
                    // Once rows or columns are shifted, the first column and first row get an
                    // extra tile on the side the shift left open, cut by the clip.
                    if (c == 0 && u != 0)
                        DrawBitmapStretched(bmp, x0 + 2 * u + tw * (cx - 1), y0 + th * ry, tw, th, tile, 255,
                                            clip);
                    if (r == 0 && v != 0)
                        DrawBitmapStretched(bmp, x0 + tw * cx + u, y0 + th * ry + v - th, tw, th, tile, 255,
                                            clip);
                    DrawBitmapStretched(bmp, x0 + tw * cx + u, y0 + th * ry + v, tw, th, tile, 255, clip);
                    // The offset wraps at a tile's width: with sx 10 and tw 30, the rows get
                    // offsets 0, 10, 20, 0.
                    u = (u + sx) % tw;
                }
                v = (v + sy) % th;
            }
        }
    }
    // The strip covers the bottom 20 rows across the full width; a passed skin image is used in
    // place of the default.
    if (isLong) DrawBitmapStretched(bmp, 0, 80, 100, 20, shading ? *shading : DefaultShading(), 255);
    // The icon is replaced even when no tile was drawn, and the image pointers are cleared
    // afterwards, so a second call draws no tiles until AddImage runs again.
    icon = std::move(bmp);
    // The images belong to the editor.
    images.clear();
}

bool Layout::ImagesPresent() const {
    for (const LayoutImage& li : placements)
        if (!ImageFilesSize(li.storedName, nullptr)) return false;
    return true;
}

void Layout::ReleaseImages() {
    // images holds only pointers, while ownedImages_ holds the jobs Prepare opened; both are
    // cleared together so no pointer outlives its job.
    images.clear();
    ownedImages_.clear();  // closes their files and mappings
}

uint8_t* Layout::LineBuffer(int slot, int channel) {
    // Returns null until Prepare has allocated the buffers, and for any slot or channel out of
    // range.
    if (!lineBuffers_ || slot < 0 || slot >= kLineSlots || channel < 0 || channel >= kLineChannels)
        return nullptr;
    // Buffers run slot by slot, each slot holding kLineChannels buffers of lineBytes + 10001
    // bytes: with lineBytes 1000, slot 1 channel 0 starts at byte kLineChannels * 11001.
    return lineBuffers_.data() + (static_cast<std::size_t>(slot) * kLineChannels + channel) *
                                     (static_cast<std::size_t>(lineBytes) + kLineBufferExtra);
}

int Layout::Prepare(double* memoryGiB) {
    if (memoryGiB) *memoryGiB = 0;
    // Images from an earlier Prepare or from AddImage are dropped first, so from here on this
    // layout owns every image it opens.
    ReleaseImages();
    // An empty or unreadable layout has no extent to size line buffers from.
    if (placements.empty() || width <= 0 || height <= 0) {
        JobStoreEnv::Log("Prepare: layout without placements (%s)", storedName);
        return kPrepareError;
    }
    for (const LayoutImage& li : placements) {
        // Each placement's image is opened by stored name, and its state after construction
        // decides whether printing can go on.
        auto job = std::make_unique<ImageJob>(li.storedName, false);
        const uint8_t st = job->state;
        if (st == kJobReceiving || st == kJobError) {
            ReleaseImages();
            // An image still being received asks the caller to wait and retry, while one in error
            // fails the layout; either way everything opened so far is released.
            return st == kJobReceiving ? kPrepareWait : kPrepareError;
        }
        images.push_back(job.get());
        ownedImages_.push_back(std::move(job));
    }
    // Lines are composed bit for bit at the print mode's depth: an image stored at another depth
    // would come out as noise or blank.
    const int layoutBits = BitsPerPixel(printMode.dotsPerPixel);
    for (std::size_t i = 0; i < placements.size(); ++i) {
        // Only bit depth must agree: 1 to 3 dots per pixel all pack 2 bits, and 4 or more pack 4
        // bits.
        if (BitsPerPixel(images[i]->header.dotsPerPixel) != layoutBits) {
            JobStoreEnv::Log("Prepare: image %s has %d bits a pixel, the print mode %d (%s)",
                             placements[i].storedName, BitsPerPixel(images[i]->header.dotsPerPixel),
                             layoutBits, storedName);
            ReleaseImages();
            return kPrepareDepthMismatch;
        }
    }
    uint64_t memory = 0;
    bool failed = false;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        uint64_t m = 0;
        // Every image is opened even after one fails, so the reported memory covers every image
        // that did open.
        if (images[i]->OpenForPrint(&m, placements[i].repeatWidth))
            memory += m;
        else
            failed = true;
    }
    // The byte total is shown in GiB: 3221225472 bytes report 3.0.
    if (memoryGiB) *memoryGiB = static_cast<double>(memory) / (1ull << 30);
    // The memory limit is tested before open failures, so a layout that is both too large and
    // broken reports kPrepareTooLarge; without MemoryCheck no limit applies.
    if (JobStoreEnv::MemoryCheck() && memory > kPrintMemoryLimit) {
        ReleaseImages();
        return kPrepareTooLarge;
    }
    if (failed) {
        ReleaseImages();
        return kPrepareError;
    }
    const int ppb = PixelsPerByte(printMode.dotsPerPixel);
    const int bpp = BitsPerPixel(printMode.dotsPerPixel);
    // Bytes per line round up: width 1001 at 2 bits gives (2002 + 7) / 8 = 251 bytes.
    const int64_t bytes = (static_cast<int64_t>(width) * bpp + 7) / 8;
    // This keeps lineBytes + kLineBufferExtra within int32_t.
    if (bytes > INT32_MAX - kLineBufferExtra) {
        ReleaseImages();
        return kPrepareError;
    }
    lineBytes = static_cast<int32_t>(bytes);
    // Zeroed, as composition leaves the bytes outside every placement alone.
    if (!lineBuffers_.Allocate(static_cast<std::size_t>(kLineSlots) * kLineChannels *
                               (static_cast<std::size_t>(lineBytes) + kLineBufferExtra))) {
        JobStoreEnv::Log("Prepare: not enough memory for line buffers (%s)", storedName);
        ReleaseImages();
        return kPrepareError;
    }
    // simple is 1 only for a single placement at the origin; any offset or a second placement
    // gives 0.
    simple = placements.size() == 1 && placements[0].x == 0 && placements[0].y == 0 ? 1 : 0;

    // Overlap: a placement whose left edge, or right edge of its repeat, lies inside the span of
    // a later placement is marked with that one, so that the one composed later also clears
    // what the earlier one left in its empty channels. The test looks from the earlier
    // placement only: a later one that starts inside an earlier one's span is not marked.
    for (ImageJob* image : images) image->compose.overlap = 0;
    // Placement 0 at x 100 and placement 1 at x 50 with width 200 give 50 < 100 < 250, so both are
    // marked; for each i, the search stops at the first later match.
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const int64_t xi = placements[i].x;
        const int64_t ri = xi + placements[i].repeatWidth;
        for (std::size_t k = i + 1; k < placements.size(); ++k) {
            const int64_t xk = placements[k].x;
            const int64_t ek =
                xk + (placements[k].repeatWidth ? placements[k].repeatWidth : placements[k].width);
            if ((xk < xi && xi < ek) || (xk < ri && ri < ek)) {
                images[i]->compose.overlap = 1;
                images[k]->compose.overlap = 1;
                break;
            }
        }
    }
    // Output bytes from here on (the saved file keeps pixels).
    for (LayoutImage& li : placements) {
        // Integer division rounds toward zero: x 101 at 4 pixels a byte becomes byte 25, and width
        // 10 becomes 2.
        li.x /= ppb;
        li.width /= ppb;
    }
    return kPrepareReady;
}

bool DeleteLayoutFile(const char* storedName) {
    // Removal is best effort: a missing file or a failed unlink still returns true.
    const std::string path = StoreFile(kStoreLayout, storedName ? storedName : "", ".layout");
    if (!path.empty()) ::unlink(path.c_str());
    return true;
}
