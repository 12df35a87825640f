// The process-wide platform: created by zr_corelib_init, deleted by zr_corelib_cleanup.
#pragma once

#include "corelib/singleton.h"
#include "corelib/system/platform_linux.h"

namespace zr::system {

class PlatformManager : public Singleton<PlatformManager>::Dynamic, public PlatformLinux {
  public:
    ~PlatformManager() override = default;

  protected:
    // The process-wide platform has no callbacks.
    PlatformManager() : PlatformLinux(nullptr) {}
};

}  // namespace zr::system
