/*
 * Converts the controller's 256-byte record to and from its fixed little-endian layout. Serialize
 * zeroes the buffer and then writes each field at its offset, and Parse reads the same offsets
 * back, so parsing serialized bytes gives the same record. FromReply pads or cuts a reply of any
 * length to 256 bytes before parsing. The text accessors cut each 32-byte field at its first NUL.
 */
#include "printserver/controller/varnolt_info.h"

#include <algorithm>
#include <cstring>

namespace {

// Low byte first: 0x0A01 is stored as 01 0A.
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// strnlen stops at the field's 32 bytes, so a field filled to its end without a terminator gives
// 32 characters instead of reading into the next field.
std::string FieldText(const char* field) {
    return std::string(field, strnlen(field, kVarnoltInfoText));
}

}  // namespace

void VarnoltInfo::Serialize(std::span<uint8_t, kVarnoltInfoSize> out) const {
    uint8_t* p = out.data();
    std::memset(p, 0, kVarnoltInfoSize);
    std::memcpy(p + kAddressOffset, address, kVarnoltInfoText);
    std::memcpy(p + kMaskOffset, mask, kVarnoltInfoText);
    std::memcpy(p + kUnusedOffset, unused, kVarnoltInfoText);
    std::memcpy(p + kNameOffset, name, kVarnoltInfoText);
    p[kStateOffset] = state;
    p[kToggleOffset] = toggle;
    PutU16(p + kMediaWidthOffset, mediaWidth);
    // The order matches the layout: year at offset 132, milliseconds at 146.
    const uint16_t t[8] = {time.year, time.month,  time.dayOfWeek, time.day,
                           time.hour, time.minute, time.second,    time.milliseconds};
    for (int i = 0; i < 8; ++i) PutU16(p + kTimeOffset + 2 * i, t[i]);
    std::memcpy(p + kTailOffset, tail, kTailSize);
}

std::array<uint8_t, kVarnoltInfoSize> VarnoltInfo::Bytes() const {
    std::array<uint8_t, kVarnoltInfoSize> bytes{};
    Serialize(bytes);
    return bytes;
}

VarnoltInfo VarnoltInfo::Parse(std::span<const uint8_t, kVarnoltInfoSize> in) {
    const uint8_t* p = in.data();
    VarnoltInfo info;
    std::memcpy(info.address, p + kAddressOffset, kVarnoltInfoText);
    std::memcpy(info.mask, p + kMaskOffset, kVarnoltInfoText);
    std::memcpy(info.unused, p + kUnusedOffset, kVarnoltInfoText);
    std::memcpy(info.name, p + kNameOffset, kVarnoltInfoText);
    info.state = p[kStateOffset];
    info.toggle = p[kToggleOffset];
    info.mediaWidth = GetU16(p + kMediaWidthOffset);
    uint16_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = GetU16(p + kTimeOffset + 2 * i);
    // The aggregate takes the values in SystemTime's member order, which is the wire order.
    info.time = SystemTime{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
    std::memcpy(info.tail, p + kTailOffset, kTailSize);
    return info;
}

VarnoltInfo VarnoltInfo::FromReply(const uint8_t* data, std::size_t length) {
    std::array<uint8_t, kVarnoltInfoSize> bytes{};
    // A null pointer counts as a reply of length 0, so every field is zero. A 100-byte reply
    // leaves bytes 100..255 zero.
    if (data != nullptr) std::memcpy(bytes.data(), data, std::min(length, kVarnoltInfoSize));
    return Parse(bytes);
}

std::string VarnoltInfo::Address() const {
    return FieldText(address);
}
std::string VarnoltInfo::Mask() const {
    return FieldText(mask);
}
std::string VarnoltInfo::Name() const {
    return FieldText(name);
}
