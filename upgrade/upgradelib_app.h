// The library instance: creates the upgrader of the configured component kind and owns it.
#pragma once

#include <memory>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib {

class UpgradelibApp {
  public:
    // Creates the upgrader of config.component (none for a kind outside 0 to 4) and runs its
    // init; when init throws, the upgrader is cleaned up and the exception passed on.
    explicit UpgradelibApp(const zr_upgradelib_config_t& config);
    ~UpgradelibApp();

    // The upgrader, or null when the kind has none.
    IUpgradelib* upgrader() const { return impl_.get(); }
    void upgrade();
    void check();
    // Resets and destroys the upgrader (destroyed also when reset throws); throws without one.
    void cleanup();

  private:
    std::unique_ptr<IUpgradelib> impl_;
};

}  // namespace zr::upgradelib
