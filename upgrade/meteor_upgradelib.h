// Upgrader of the head-driver software package (component METEOR): installs the one installer
// package of the update folder when its product version is higher than the file version of the
// installed "PrintEngine.dll".
#pragma once

#include <memory>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib::meteor_upgradelib {

class MeteorUpgradeLib : public IUpgradelib {
  public:
    MeteorUpgradeLib();
    ~MeteorUpgradeLib() override;
    void init(const zr_upgradelib_config_t& config) override;
    void reset() override;
    void upgrade() override;
    void check() override;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace zr::upgradelib::meteor_upgradelib
