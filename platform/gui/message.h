// Messages of the window system. Numbers keep the values the framework exchanges with its
// peers (mouse messages posted by the remote display, the panel messages in the application
// range), so they are stable across backends.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::gui {

namespace msg {
inline constexpr uint32_t kCreate = 0x0001;
inline constexpr uint32_t kDestroy = 0x0002;
inline constexpr uint32_t kPaint = 0x000F;
inline constexpr uint32_t kClose = 0x0010;
inline constexpr uint32_t kKeyDown = 0x0100;
inline constexpr uint32_t kKeyUp = 0x0101;
inline constexpr uint32_t kChar = 0x0102;
inline constexpr uint32_t kTimer = 0x0113;
inline constexpr uint32_t kMouseMove = 0x0200;
inline constexpr uint32_t kLButtonDown = 0x0201;
inline constexpr uint32_t kLButtonUp = 0x0202;
inline constexpr uint32_t kLButtonDblClk = 0x0203;
inline constexpr uint32_t kDropFiles = 0x0233;
inline constexpr uint32_t kApp = 0x8000;  // first application message
}  // namespace msg

// wParam flag of mouse messages: the left button is down.
inline constexpr int64_t kMouseLeftDown = 0x0001;

// Virtual-key codes delivered with kKeyDown / kKeyUp.
namespace vk {
inline constexpr uint32_t kBack = 0x08;
inline constexpr uint32_t kTab = 0x09;
inline constexpr uint32_t kReturn = 0x0D;
inline constexpr uint32_t kShift = 0x10;
inline constexpr uint32_t kControl = 0x11;
inline constexpr uint32_t kEscape = 0x1B;
inline constexpr uint32_t kSpace = 0x20;
inline constexpr uint32_t kLeft = 0x25;
inline constexpr uint32_t kUp = 0x26;
inline constexpr uint32_t kRight = 0x27;
inline constexpr uint32_t kDown = 0x28;
inline constexpr uint32_t kDelete = 0x2E;
inline constexpr uint32_t kF1 = 0x70;  // F1..F12 = 0x70..0x7B
inline constexpr uint32_t kF4 = 0x73;
inline constexpr uint32_t kF11 = 0x7A;
}  // namespace vk

// Mouse position packed into lParam: x in the low 16 bits, y in the high 16 (both signed).
inline int64_t make_point_param(int x, int y) {
    return static_cast<int64_t>(static_cast<uint32_t>((x & 0xFFFF) | ((y & 0xFFFF) << 16)));
}
inline int point_param_x(int64_t l) {
    return static_cast<int16_t>(l & 0xFFFF);
}
inline int point_param_y(int64_t l) {
    return static_cast<int16_t>((l >> 16) & 0xFFFF);
}

struct Message {
    uint32_t id = 0;
    int64_t wparam = 0;
    int64_t lparam = 0;
    uint64_t time = 0;              // tick_ms() when it was posted or the input arrived
    std::shared_ptr<void> payload;  // owned data travelling with the message
};

}  // namespace platform::gui
