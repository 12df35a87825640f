// PrintMode: one 52-byte record of the controller's print-mode table (XR_PRINTMODE_LIST).
//
// The controller link fetches the table; this file only knows the record and the table as a
// whole. The current table is published as an immutable snapshot: the boot thread replaces it
// at every connection cycle while receivers and the sender may still be matching against the
// previous one, so readers hold a shared_ptr instead of a raw pointer into a freed buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

constexpr std::size_t kPrintModeSize = 52;
constexpr std::size_t kPrintModeNameSize = 39;

struct PrintMode {
    char letter = 0;                     // 0 ends the table
    char name[kPrintModeNameSize] = {};  // NUL-terminated when shorter than 39
    uint16_t xResolution = 0;            // dpi
    uint16_t yResolution = 0;            // dpi
    uint8_t dotsPerPixel = 0;
    uint8_t modeByte0 = 0;  // as in the 'P' frame
    uint8_t modeByte3 = 0;
    uint8_t direction = 0;   // 2 = smart bidi offered
    uint8_t levelsMask = 0;  // bit n = level n + 1 allowed; 0 or 15 = any

    // Field by field at the record's offsets (0 letter, 1 name, 40 x, 42 y, 44 dpd, 45 mode 0,
    // 46 mode 3, 47 direction, 48 levels mask, 49..51 reserved = 0).
    void Serialize(std::span<uint8_t, kPrintModeSize> out) const;
    static PrintMode Parse(std::span<const uint8_t, kPrintModeSize> in);

    bool IsZero() const;
    // The name as text: a name of all 39 bytes has no terminator in the record.
    std::string Name() const { return std::string(name, strnlen(name, kPrintModeNameSize)); }
    friend bool operator==(const PrintMode&, const PrintMode&) = default;
};

using PrintModeList = std::vector<PrintMode>;

// The records of a table reply, up to (not including) the first one whose letter is 0. Only
// whole records are read: a trailing partial record is ignored.
PrintModeList ParsePrintModeList(std::span<const uint8_t> reply);

// The records back to back followed by one zero record (the table's end).
std::vector<uint8_t> SerializePrintModeList(const PrintModeList& modes);

// The controller's current table (never null; empty before the first fetch).
std::shared_ptr<const PrintModeList> CurrentPrintModes();
void SetCurrentPrintModes(PrintModeList modes);
