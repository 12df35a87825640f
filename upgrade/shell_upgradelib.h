// Upgrader of the application shell's files (component SHELL): replaces them when the update's
// first file carries a higher "InstallerVersion " tag than the installed one.
#pragma once

#include <memory>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib {
namespace detail {
struct FileUpgradeState;
}

namespace shell_upgradelib {

class ShellUpgradeLib : public IUpgradelib {
  public:
    ShellUpgradeLib();
    ~ShellUpgradeLib() override;
    void init(const zr_upgradelib_config_t& config) override;
    void reset() override;
    void upgrade() override;
    void check() override;

  private:
    std::unique_ptr<detail::FileUpgradeState> state_;
};

}  // namespace shell_upgradelib
}  // namespace zr::upgradelib
