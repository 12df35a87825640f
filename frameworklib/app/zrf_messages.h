// The panel's four application messages: the only way other threads reach the user interface.
#pragma once

#include <cstdint>

constexpr uint32_t WM_ZRF_COMMAND = 0x8040;  // w: command id, l: value
constexpr uint32_t WM_ZRF_ERROR = 0x8041;    // w: 'ZRFE', l: ZRFerror* (the receiver deletes it)
constexpr uint32_t WM_ZRF_BUTTON = 0x8042;   // w: widget slot (>= 2048: key), l: press state
constexpr uint32_t WM_ZRF_POPUP = 0x8043;    // w, l: for the top box's Command

constexpr uint32_t ZRF_TAG_ERROR = 0x5A524645;   // 'ZRFE'
constexpr uint32_t ZRF_TAG_BUTTON = 0x42555454;  // 'BUTT'
constexpr uint32_t ZRF_TAG_POPUP = 0x434F4D4D;   // 'COMM'

// Posts one message to the panel window; false when it was not queued.
using ZRFpanelPost = bool (*)(uint32_t message, int64_t w, int64_t l);
