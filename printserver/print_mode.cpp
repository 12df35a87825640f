/*
 * Converts 52-byte print-mode records to and from PrintMode at fixed byte offsets. A table reply
 * is read up to its zero-letter record, and a table is written with one zero record at its end.
 * The current table is kept as an immutable snapshot behind a mutex: readers copy the shared_ptr,
 * and SetCurrentPrintModes swaps in a new one.
 */
#include "printserver/print_mode.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "printserver/jobstore/le_bytes.h"

void PrintMode::Serialize(std::span<uint8_t, kPrintModeSize> out) const {
    uint8_t* p = out.data();
    // Zeroing first leaves the reserved bytes 49..51 at 0.
    std::memset(p, 0, kPrintModeSize);
    p[0] = static_cast<uint8_t>(letter);
    // The name may fill all 39 bytes without a terminator; the record keeps it as it came.
    std::memcpy(p + 1, name, kPrintModeNameSize);
    le::put16(p + 40, xResolution);
    le::put16(p + 42, yResolution);
    p[44] = dotsPerPixel;
    p[45] = modeByte0;
    p[46] = modeByte3;
    p[47] = direction;
    p[48] = levelsMask;
}

PrintMode PrintMode::Parse(std::span<const uint8_t, kPrintModeSize> in) {
    const uint8_t* p = in.data();
    PrintMode m;
    m.letter = static_cast<char>(p[0]);
    std::memcpy(m.name, p + 1, kPrintModeNameSize);
    m.xResolution = le::get16(p + 40);
    m.yResolution = le::get16(p + 42);
    m.dotsPerPixel = p[44];
    m.modeByte0 = p[45];
    m.modeByte3 = p[46];
    m.direction = p[47];
    m.levelsMask = p[48];
    return m;
}

bool PrintMode::IsZero() const {
    // Compares every field, all 39 name bytes included, against a default record, in which all of
    // them are zero.
    return *this == PrintMode{};
}

PrintModeList ParsePrintModeList(std::span<const uint8_t> reply) {
    PrintModeList modes;
    // For a reply of 110 bytes, records are read at offsets 0 and 52; 104 + 52 exceeds 110, so the
    // last 6 bytes are ignored.
    for (std::size_t off = 0; off + kPrintModeSize <= reply.size(); off += kPrintModeSize) {
        PrintMode m = PrintMode::Parse(reply.subspan(off).first<kPrintModeSize>());
        if (m.letter == 0) break;
        modes.push_back(m);
    }
    return modes;
}

std::vector<uint8_t> SerializePrintModeList(const PrintModeList& modes) {
    // For 3 modes this is 208 bytes, and the last 52 stay zero as the end record.
    std::vector<uint8_t> out((modes.size() + 1) * kPrintModeSize, 0);
    for (std::size_t i = 0; i < modes.size(); ++i)
        modes[i].Serialize(std::span<uint8_t>(out).subspan(i * kPrintModeSize).first<kPrintModeSize>());
    return out;
}

namespace {
std::mutex g_modesMutex;
// Starts as an empty list, not null, so CurrentPrintModes never returns null.
std::shared_ptr<const PrintModeList> g_modes = std::make_shared<const PrintModeList>();
}  // namespace

std::shared_ptr<const PrintModeList> CurrentPrintModes() {
    std::lock_guard lock(g_modesMutex);
    return g_modes;
}

void SetCurrentPrintModes(PrintModeList modes) {
    // The new list is built before the lock is taken; the old snapshot is freed only when its last
    // reader drops its pointer.
    auto next = std::make_shared<const PrintModeList>(std::move(modes));
    std::lock_guard lock(g_modesMutex);
    g_modes = std::move(next);
}
