// VarnoltInfo: the printer controller's 256-byte network and identity record, the reply to
// XR_VARNOLT_INFO and every record pushed on the control link.
//
// Layout (little-endian): 0 address text[32], 32 mask text[32], 64 unused[32], 96 printer
// name[32], 128 controller state, 129 restart toggle, 130 uint16 media width (mm), 132 UTC date
// and time as eight uint16 (year, month, day of week, day, hour, minute, second, ms),
// 148 unused[108]. Texts are NUL-terminated within their field when shorter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

constexpr std::size_t kVarnoltInfoSize = 256;
constexpr std::size_t kVarnoltInfoText = 32;

// A calendar date and time as the controller sends it (UTC).
struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
    friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

struct VarnoltInfo {
    static constexpr std::size_t kAddressOffset = 0;
    static constexpr std::size_t kMaskOffset = 32;
    static constexpr std::size_t kUnusedOffset = 64;
    static constexpr std::size_t kNameOffset = 96;
    static constexpr std::size_t kStateOffset = 128;
    static constexpr std::size_t kToggleOffset = 129;
    static constexpr std::size_t kMediaWidthOffset = 130;
    static constexpr std::size_t kTimeOffset = 132;
    static constexpr std::size_t kTailOffset = 148;
    static constexpr std::size_t kTailSize = kVarnoltInfoSize - kTailOffset;

    char address[kVarnoltInfoText] = {};
    char mask[kVarnoltInfoText] = {};
    uint8_t unused[kVarnoltInfoText] = {};
    char name[kVarnoltInfoText] = {};
    uint8_t state = 0;   // the operator interface acts from 2 on; 0 while no control link is up
    uint8_t toggle = 0;  // a change ends the boot cycle
    uint16_t mediaWidth = 0;
    SystemTime time;
    uint8_t tail[kTailSize] = {};

    void Serialize(std::span<uint8_t, kVarnoltInfoSize> out) const;
    std::array<uint8_t, kVarnoltInfoSize> Bytes() const;
    static VarnoltInfo Parse(std::span<const uint8_t, kVarnoltInfoSize> in);
    // A reply of any length: the missing bytes of a short one count as 0, the rest of a long
    // one is ignored.
    static VarnoltInfo FromReply(const uint8_t* data, std::size_t length);

    // The text fields, cut at their terminator or at the field's end.
    std::string Address() const;
    std::string Mask() const;
    std::string Name() const;
};
