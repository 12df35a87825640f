// The four panel messages through which every other thread reaches the user interface.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gui/message.h"

inline constexpr uint32_t WM_ZRF_COMMAND = platform::gui::msg::kApp + 0x40;  // 0x8040
inline constexpr uint32_t WM_ZRF_ERROR = platform::gui::msg::kApp + 0x41;    // 0x8041
inline constexpr uint32_t WM_ZRF_BUTTON = platform::gui::msg::kApp + 0x42;   // 0x8042
inline constexpr uint32_t WM_ZRF_POPUP = platform::gui::msg::kApp + 0x43;    // 0x8043

// wParam of WM_ZRF_COMMAND: the parameter of widget slot lParam changed / ask for a restart.
inline constexpr int64_t ZRF_COMMAND_VALUE_CHANGED = -1;
inline constexpr int64_t ZRF_COMMAND_RESTART = -2;
// wParam tag of WM_ZRF_ERROR ('ZRFE'); the error record travels as the message payload.
inline constexpr int64_t ZRF_ERROR_TAG = 0x5A524645;

// Posts to the panel window from any thread. The payload (for WM_ZRF_ERROR the ZRFerror
// record) is owned by the message and freed after the handler ran, or at once when there
// is no panel window to post to. False when no panel window exists.
bool ZRFpostToPanel(uint32_t message, int64_t wParam, int64_t lParam, std::shared_ptr<void> payload = {});
