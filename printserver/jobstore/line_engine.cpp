#include "printserver/jobstore/line_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_header.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(kLineWaitStepMs);

// The value of k bits (1..8) of src starting bit `bit` into it, right-aligned; reads only the
// bytes that hold those bits.
inline unsigned GetBits(const uint8_t* src, int64_t bit, int k) {
    const uint8_t* p = src + (bit >> 3);
    const int off = static_cast<int>(bit & 7);
    unsigned window = static_cast<unsigned>(p[0]) << 8;
    if (off + k > 8) window |= p[1];
    return (window >> (16 - off - k)) & ((1u << k) - 1u);
}

// Writes the k low bits of v into dst at bit `bit`, k bits that stay within one byte.
inline void PutBitsInByte(uint8_t* dst, int64_t bit, int k, unsigned v) {
    uint8_t* p = dst + (bit >> 3);
    const int shift = 8 - static_cast<int>(bit & 7) - k;
    const unsigned mask = ((1u << k) - 1u) << shift;
    *p = static_cast<uint8_t>((*p & ~mask) | ((v << shift) & mask));
}

int64_t FloorMod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

}  // namespace

void CopyBits(uint8_t* dst, int64_t dstBit, const uint8_t* src, int64_t srcBit, int64_t bits) {
    if (bits <= 0) return;
    // Head: up to the next whole destination byte.
    if (dstBit & 7) {
        const int k = static_cast<int>(std::min<int64_t>(8 - (dstBit & 7), bits));
        PutBitsInByte(dst, dstBit, k, GetBits(src, srcBit, k));
        dstBit += k;
        srcBit += k;
        bits -= k;
        if (bits == 0) return;
    }
    uint8_t* d = dst + (dstBit >> 3);
    const int64_t whole = bits >> 3;
    const int s = static_cast<int>(srcBit & 7);
    const uint8_t* p = src + (srcBit >> 3);
    if (s == 0) {
        std::memcpy(d, p, static_cast<std::size_t>(whole));
    } else {
        // Each destination byte takes the low bits of one source byte and the high bits of the
        // next; both lie inside the bits asked for. Eight bytes at a time as one big-endian
        // word shifted left, the ninth byte giving the last one's low bits.
        int64_t i = 0;
        for (; i + 8 <= whole; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            w = (__builtin_bswap64(w) << s) | (p[i + 8] >> (8 - s));
            w = __builtin_bswap64(w);
            std::memcpy(d + i, &w, sizeof w);
        }
        for (; i < whole; ++i) d[i] = static_cast<uint8_t>((p[i] << s) | (p[i + 1] >> (8 - s)));
    }
    const int rest = static_cast<int>(bits & 7);
    if (rest) PutBitsInByte(dst, dstBit + whole * 8, rest, GetBits(src, srcBit + whole * 8, rest));
}

void ClearBits(uint8_t* dst, int64_t dstBit, int64_t bits) {
    if (bits <= 0) return;
    if (dstBit & 7) {
        const int k = static_cast<int>(std::min<int64_t>(8 - (dstBit & 7), bits));
        PutBitsInByte(dst, dstBit, k, 0);
        dstBit += k;
        bits -= k;
        if (bits == 0) return;
    }
    const int64_t whole = bits >> 3;
    std::memset(dst + (dstBit >> 3), 0, static_cast<std::size_t>(whole));
    const int rest = static_cast<int>(bits & 7);
    if (rest) PutBitsInByte(dst, dstBit + whole * 8, rest, 0);
}

void ImageJob::SetRepeat(int32_t repeatWidth, int32_t stepX) {
    ComposeState& cs = compose;
    const int ppb = pixelsPerByte > 0 ? pixelsPerByte : PixelsPerByte(header.dotsPerPixel);
    cs.width = header.width;
    cs.repeatWidth = repeatWidth > 0 ? repeatWidth : 0;
    cs.stepX = stepX;
    cs.imageBytes = static_cast<int32_t>(BytesPerLine(cs.width, header.dotsPerPixel));
    const int64_t span = cs.repeatWidth ? cs.repeatWidth : cs.width;
    cs.outputBytes = static_cast<int32_t>((span + ppb - 1) / ppb + 1);
    int64_t tiles = 1;
    if (cs.repeatWidth && cs.width > 0)
        tiles = (static_cast<int64_t>(cs.repeatWidth) + cs.width - 1) / cs.width;
    cs.tiles = static_cast<int32_t>(std::min<int64_t>(tiles, kMaxTiles + 1));
    for (auto& lines : cs.tileLines)
        lines.assign(static_cast<std::size_t>(std::min(cs.tiles, kMaxTiles)), ChannelLines{});
    JobStoreEnv::Log("Image width %dpx (%.20s)", cs.width, header.name);
}

void ComposeImageLine(ImageJob& image, const std::array<uint8_t*, kLineChannels>& buffers, int slot,
                      int64_t a, int32_t xBytes, int32_t stepY, int32_t lineBytes, int32_t bitsPerPixel,
                      std::array<bool, kLineChannels>& uncleared) {
    ComposeState& cs = image.compose;
    const int64_t h = image.header.height;
    const int64_t width = cs.width;
    // More tiles than the engine holds buffers for: the image is left out (as documented).
    if (cs.tiles > kMaxTiles || cs.tiles < 1 || h < 1 || width < 1 || a < 0) return;
    if (slot < 0 || slot >= kLineSlots) return;
    const int bpp = image.bitsPerPixel;
    // An image packed for another pixel depth than the line cannot be placed in it.
    if (bpp != bitsPerPixel || bpp <= 0) return;
    const int64_t ppb = 8 / bpp;

    std::vector<ChannelLines>& lines = cs.tileLines[static_cast<std::size_t>(slot)];
    if (lines.size() < static_cast<std::size_t>(cs.tiles)) lines.resize(static_cast<std::size_t>(cs.tiles));
    const int64_t base = a % h;
    for (int t = 0; t < cs.tiles; ++t) {
        if (t > 0 && stepY == 0) {
            lines[static_cast<std::size_t>(t)] = lines[0];
            continue;
        }
        // Each further copy across shows the image stepY lines earlier.
        const int64_t line = FloorMod(base - FloorMod(static_cast<int64_t>(stepY) * t, h), h);
        lines[static_cast<std::size_t>(t)] = image.ReadLine(static_cast<int>(line), t, slot);
    }

    // Each time the image repeats along the media its copies move stepX pixels further; a shift
    // of s and of s + width show the same pattern, so the shift is kept in 0 .. width - 1.
    const int64_t shift = a < h ? 0 : FloorMod((a / h) * static_cast<int64_t>(cs.stepX), width);
    // The area ends at the byte boundary after the repeat width: the last tile goes on to it
    // (an area starts on a byte, so no placement beside it begins before that boundary).
    const int64_t span = ((cs.repeatWidth ? cs.repeatWidth : width) + ppb - 1) / ppb * ppb;
    const int64_t areaStart = static_cast<int64_t>(xBytes) * ppb;  // output pixel of area pixel 0
    const int64_t linePixels = static_cast<int64_t>(lineBytes) * ppb;

    // Writes area pixels [from, from + n) from the source pixels starting at srcPixel (null
    // source: clears), cut to the output line.
    auto put = [&](uint8_t* out, const uint8_t* src, int64_t srcPixel, int64_t from, int64_t n) {
        int64_t o = areaStart + from;
        if (o < 0) {
            n += o;
            srcPixel -= o;
            o = 0;
        }
        n = std::min(n, linePixels - o);
        if (n <= 0) return;
        if (src)
            CopyBits(out, o * bpp, src, srcPixel * bpp, n * bpp);
        else
            ClearBits(out, o * bpp, n * bpp);
    };
    auto source = [&](int t, int c) -> const uint8_t* {
        const uint8_t* l = lines[static_cast<std::size_t>(t)][static_cast<std::size_t>(c)];
        return l && l[0] ? l + 1 : nullptr;
    };

    // The output pixels this image writes in every channel it writes: from the area's start (or
    // the step-x shift, when that is less than a byte and leaves the head alone) to its end.
    const int64_t coveredFrom =
        std::clamp<int64_t>(areaStart + ((shift > 0 && shift / ppb == 0) ? shift : 0), 0, linePixels);
    const int64_t coveredTo = std::clamp<int64_t>(areaStart + span, 0, linePixels);

    for (int c = 0; c < kLineChannels; ++c) {
        bool any = cs.overlap != 0;
        for (int t = 0; t < cs.tiles && !any; ++t) any = source(t, c) != nullptr;
        if (!any) continue;
        uint8_t* buffer = buffers[static_cast<std::size_t>(c)];
        if (!buffer) continue;
        buffer[0] = 1;
        uint8_t* out = buffer + 1;
        if (uncleared[static_cast<std::size_t>(c)]) {
            // First image in this channel of the line: what it does not write must read 0.
            if (coveredFrom >= coveredTo) {
                std::memset(out, 0, static_cast<std::size_t>(lineBytes));
            } else {
                ClearBits(out, 0, coveredFrom * bpp);
                ClearBits(out, coveredTo * bpp, (linePixels - coveredTo) * bpp);
            }
            uncleared[static_cast<std::size_t>(c)] = false;
        }
        // The start of the area shows the end of tile 0 once the shift reaches a whole byte.
        if (shift / ppb != 0) put(out, source(0, c), width - shift, 0, std::min(shift, span));
        int64_t p = shift;
        for (int t = 0; t < cs.tiles && p < span; ++t, p += width)
            put(out, source(t, c), 0, p, std::min(width, span - p));
        // Past the last tile, up to the boundary: the last tile's padding, which is blank.
        if (p < span) put(out, nullptr, 0, p, span - p);
    }
    for (auto& l : lines) l = ChannelLines{};
}

std::array<uint8_t*, kLineChannels> Layout::ComposeLine(int slot, int64_t line) {
    std::array<uint8_t*, kLineChannels> buffers{};
    if (height < 1) return buffers;
    for (int c = 0; c < kLineChannels; ++c) buffers[static_cast<std::size_t>(c)] = LineBuffer(slot, c);
    // A channel's line is cleared when an image first writes it, and only where that image
    // does not write (an image across the whole line clears nothing); a channel no image
    // writes is cleared at the end. The line is the same as if all were cleared first.
    std::array<bool, kLineChannels> uncleared;
    uncleared.fill(true);
    const auto clearRest = [&] {
        for (int c = 0; c < kLineChannels; ++c)
            if (uncleared[static_cast<std::size_t>(c)] && buffers[static_cast<std::size_t>(c)])
                std::memset(buffers[static_cast<std::size_t>(c)], 0, static_cast<std::size_t>(lineBytes) + 1);
        return buffers;
    };
    if (!buffers[0] || images.size() != placements.size()) return clearRest();
    const int bpp = BitsPerPixel(printMode.dotsPerPixel);
    if (simple) {
        if (images[0])
            ComposeImageLine(*images[0], buffers, slot, line, 0, placements[0].stepY, lineBytes, bpp,
                             uncleared);
        return clearRest();
    }
    const int64_t d = line % height;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const LayoutImage& li = placements[i];
        const int64_t rows = li.repeatLength ? li.repeatLength : li.height;
        if (!images[i] || d < li.y || d >= static_cast<int64_t>(li.y) + rows) continue;
        ComposeImageLine(*images[i], buffers, slot, d - li.y, li.x, li.stepY, lineBytes, bpp, uncleared);
    }
    return clearRest();
}

namespace {

void LineWorker(Layout* layout) {
    for (;;) {
        const int64_t line = layout->nextLine.fetch_add(1, std::memory_order_relaxed);
        const int slot = static_cast<int>(line % kLineSlots);
        std::atomic<uint32_t>& turn = layout->slotTurns[static_cast<std::size_t>(slot)];
        // StopEngine sets the stop flag before it changes the turn, so a wait that began before
        // the change returns, and one after it sees the flag. The turn holds the line's low 32
        // bits: a worker's line is never more than a ring ahead of its slot's turn.
        const uint32_t mine = static_cast<uint32_t>(line);
        for (uint32_t t = turn.load(std::memory_order_acquire); t != mine;
             t = turn.load(std::memory_order_acquire)) {
            if (layout->stop.load()) return;
            turn.wait(t, std::memory_order_acquire);
        }
        if (layout->stop.load()) return;
        layout->ComposeLine(slot, line);
        layout->filledSlots[static_cast<std::size_t>(slot)]->release();
    }
}

}  // namespace

void StartLineEngine(Layout& layout, int workers) {
    layout.StopEngine();
    workers = std::clamp(workers, 1, kLineSlots);
    layout.stop.store(0);
    layout.nextLine.store(0);
    layout.filledSlots.clear();
    layout.slotTurns = std::make_unique<std::atomic<uint32_t>[]>(kLineSlots);
    for (int s = 0; s < kLineSlots; ++s) {
        layout.filledSlots.push_back(std::make_unique<std::binary_semaphore>(0));
        layout.slotTurns[static_cast<std::size_t>(s)].store(static_cast<uint32_t>(s));
    }
    for (int k = 0; k < workers; ++k) layout.workers.emplace_back(LineWorker, &layout);
}

void Layout::StartEngine() {
    StartLineEngine(*this, kLineWorkers);
}

void Layout::StopEngine() {
    stop.store(1);
    if (workers.empty()) return;
    // Wake the workers waiting for their slot's turn (a changed turn ends a wait; they find
    // the stop flag set): only the sender moves the turns on and it is the thread stopping the
    // engine.
    for (int s = 0; s < kLineSlots; ++s) {
        slotTurns[static_cast<std::size_t>(s)].fetch_add(1, std::memory_order_release);
        slotTurns[static_cast<std::size_t>(s)].notify_all();
    }
    for (auto& t : workers)
        if (t.joinable()) t.join();
    workers.clear();
}

std::array<uint8_t*, kLineChannels> Layout::WaitLine(int64_t line) {
    const int slot = static_cast<int>(((line % kLineSlots) + kLineSlots) % kLineSlots);
    std::array<uint8_t*, kLineChannels> buffers{};
    for (int c = 0; c < kLineChannels; ++c) buffers[static_cast<std::size_t>(c)] = LineBuffer(slot, c);
    if (filledSlots.size() != kLineSlots) return buffers;
    for (;;) {
        if (filledSlots[static_cast<std::size_t>(slot)]->try_acquire_for(kWaitStep)) return buffers;
        if (stop.load() || (waitAbort && waitAbort())) return buffers;
    }
}

void Layout::ReleaseLine(int64_t line) {
    const int slot = static_cast<int>(((line % kLineSlots) + kLineSlots) % kLineSlots);
    if (!slotTurns || stop.load()) return;
    std::atomic<uint32_t>& turn = slotTurns[static_cast<std::size_t>(slot)];
    turn.store(static_cast<uint32_t>(line + kLineSlots), std::memory_order_release);
    turn.notify_all();
}
