// Upgrader of the PLC application and its web-visualisation files (component PLC): replaces them,
// with the PLC runtime's service stopped, when the update's first file carries another
// "PLC_VERSION_TAG " than the installed one (an older one included).
#pragma once

#include <memory>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib {
namespace detail {
struct FileUpgradeState;
}

namespace plc_upgradelib {

class PlcUpgradeLib : public IUpgradelib {
  public:
    PlcUpgradeLib();
    ~PlcUpgradeLib() override;
    void init(const zr_upgradelib_config_t& config) override;
    void reset() override;
    void upgrade() override;
    void check() override;

  private:
    std::unique_ptr<detail::FileUpgradeState> state_;
};

}  // namespace plc_upgradelib
}  // namespace zr::upgradelib
