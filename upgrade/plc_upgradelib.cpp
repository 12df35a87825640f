/*
 * The PLC upgrader holds no logic of its own. Each interface call forwards to the shared
 * file-upgrade routines with the PLC profile and this object's state. The constructor allocates
 * that state so every call can dereference it. The shared routines need init first, and a
 * successful check is what sets upgradable.
 */
#include "upgrade/plc_upgradelib.h"

#include "upgrade/file_upgrader.h"

namespace zr::upgradelib::plc_upgradelib {
namespace {

// Defaults for the plc_upgrade section. The listed files are replaced in place, and the version
// tag text keeps its trailing blank exactly as written.
const char* const kDefaults = R"({
  "plc_upgrade": {
    "install_path": "C:\\ProgramData\\CODESYS\\CODESYSControlRTEV3\\PlcLogic",
    "update_path": "C:\\Updates\\PlcLogic",
    "version_name_tag": "PLC_VERSION_TAG ",
    "files_to_update": [
      "zr\\zr.app",
      "zr\\zr.crc",
      "visu\\browsercontrol_ext0.js",
      "visu\\element-lamp-lamp1-yellow-off.svg",
      "visu\\element-lamp-lamp1-yellow-on.svg",
      "visu\\element-switch-dipswitch-blue-off.svg",
      "visu\\element-switch-dipswitch-blue-on.svg",
      "visu\\element-switch-pushswitch-blue-off.svg",
      "visu\\element-switch-pushswitch-blue-on.svg",
      "visu\\element-switch-pushswitch-blue-pushed.svg",
      "visu\\globaltextlist.txt",
      "visu\\zr.imagepoolcollection.csv",
      "visu\\zr.nativeelements.json",
      "visu\\visuelem3dpath.globaltextlist.txt",
      "visu\\visuelemsalarm.alarmmanager.tl_alarmstatus.txt",
      "visu\\visuelemsalarm.tl_alarmtablecolumntitles.txt",
      "visu\\visuelemsdatetime.tl_datetime.txt",
      "visu\\webvisu.cfg.json",
      "visu\\webvisu.htm",
      "visu\\webvisu.js",
      "visu\\webvisu-support.js"
    ],
    "service_name": "CODESYS Control RTE V3",
    "process_name": "CODESYSControlStaticTV.exe"
  }
})";

// withService is true, so the runtime service named by service_name is stopped around the copy.
// The section name must match the top-level key of kDefaults.
const detail::FileUpgradeProfile kProfile{PLC, "Plc", "PLC", "plc_upgrade", kDefaults, true};

}  // namespace

PlcUpgradeLib::PlcUpgradeLib() : state_(std::make_unique<detail::FileUpgradeState>()) {}
PlcUpgradeLib::~PlcUpgradeLib() = default;

void PlcUpgradeLib::init(const zr_upgradelib_config_t& config) {
    detail::fileUpgradeInit(kProfile, *state_, config);
}

void PlcUpgradeLib::reset() {
    detail::fileUpgradeReset(*state_);
}

void PlcUpgradeLib::upgrade() {
    detail::fileUpgradeRun(kProfile, *state_);
}

void PlcUpgradeLib::check() {
    detail::fileUpgradeCheck(kProfile, *state_);
}

}  // namespace zr::upgradelib::plc_upgradelib
