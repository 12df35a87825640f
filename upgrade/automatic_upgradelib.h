// Automatic upgrade (component AUTOMATIC): in one upgrade call, checks every component among the
// PLC program, the shell and the head-driver package whose section is in the configuration file,
// in file order, then upgrades the due ones in the fixed order PLC program, shell, head-driver
// package. Component failures become "Error: ..." lines; the run itself still succeeds.
#pragma once

#include <memory>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib::automatic_upgradelib {

class AutomaticUpgradeLib : public IUpgradelib {
  public:
    AutomaticUpgradeLib();
    ~AutomaticUpgradeLib() override;
    void init(const zr_upgradelib_config_t& config) override;
    void reset() override;
    void upgrade() override;
    void check() override;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace zr::upgradelib::automatic_upgradelib
