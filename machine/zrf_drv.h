// ZRFdrv: base of machine control's drivers. Only what the framework's error registry reads is
// declared so far: the unit number, the name and the axis names. A driver handed to the
// registry must outlive it (the registry keeps pointers to the names).
#pragma once

#include <cstdint>

struct ZRFdrvAxis {
    static constexpr int32_t kTag = 0x41584953;  // 'AXIS': tells an axis from a driver
    int32_t tag = kTag;
    char name[36] = {};
};

class ZRFdrv {
  public:
    static constexpr int kAxes = 6;

    ZRFdrv() = default;
    virtual ~ZRFdrv() = default;

    char name[32] = {};
    char version[128] = {};
    int32_t unit = 0;
    ZRFdrvAxis axes[kAxes];
};
