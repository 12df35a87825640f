// Upgrader of the soft PLC's runtime (component RTE): runs the setup of the installed version to
// uninstall it, then the newest setup of the update folder to install, both unattended with the
// response files beside the program.
#pragma once

#include <memory>
#include <string>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib::rte_upgradelib {

// "a.b.cccc.d" (a setup's file version) -> "a.b.cc.cc" (the installed file's form); other forms
// give "Invalid version format" or "Invalid format for third part", which read as version 0.
std::wstring normalizeSetupVersion(const std::wstring& version);

class RteUpgradeLib : public IUpgradelib {
  public:
    RteUpgradeLib();
    ~RteUpgradeLib() override;
    void init(const zr_upgradelib_config_t& config) override;
    void reset() override;
    void upgrade() override;
    void check() override;

    void checkUpdateFolder();
    std::wstring fileVersionOf(const std::string& path);
    std::wstring newestSetupVersion();
    std::string newestSetupPath();
    std::string installedSetupPath();

    struct State;

  private:
    void folderTest();
    uint32_t setupValue(const std::string& name);
    std::unique_ptr<State> state_;
};

}  // namespace zr::upgradelib::rte_upgradelib
