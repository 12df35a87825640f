#include "operator/vn_panel.h"

#include "frameworklib/log/zrf_log.h"
#include "printserver/app/vn_app.h"

bool (*VNpanel::YesNoBoxHook)(const char* text) = nullptr;

namespace {

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

}  // namespace

VNpanel* TheVNpanel() {
    return dynamic_cast<VNpanel*>(thePanel);
}

VNpanel::VNpanel() = default;
VNpanel::~VNpanel() = default;

bool VNpanel::ServerReady() {
    return theVNapp != nullptr && theVNapp->ControllerState() >= kControllerReady;
}

void VNpanel::InitPanel() {
    areaMargin = kAreaMargin;
    printModeList[0] = "";
    printModeList[1] = nullptr;
    directionList[0] = "";
    directionList[1] = nullptr;
    profileList[0] = "<Any profile>";
    profileList[1] = nullptr;
    touchArea = touchedItem = dragMode = 0;
    layoutLetter = layoutLevels = 0;
    if (theVNapp != nullptr) theVNapp->printStatus.Clear();
    ShowPage("StartupPage");
}

bool VNpanel::KeyChar(unsigned, unsigned, unsigned) {
    return false;  // the framework's keys apply (Esc ends the loop, H and S the cursor)
}

void VNpanel::Refresh(bool tick) {
    if (theVNapp != nullptr) theVNapp->SyncJobStoreSettings();
    if (!ServerReady()) return;
    if (tick && theVNapp->printStatus.state.load() == 0) lastCopiesSeen = -1;
}

void VNpanel::Command(int code, int value, int async) {
    ++commandsHandled_;
    switch (code) {
        case ID_PRINTER_INFO_CHANGED:
            if (theVNapp != nullptr) {
                const std::string name = theVNapp->Info().Name();
                SelectSkin(name.empty() ? nullptr : name.c_str());
            }
            break;
        default:
            ZRFlog::Instance()->Print(Channel(), "Command: %d, %d, %d", code, value, async);
            break;
    }
}

bool VNpanel::YesNoBox(const char* text) {
    if (YesNoBoxHook != nullptr) return YesNoBoxHook(text);
    ZRFlog::Instance()->Print(Channel(), "YesNoBox (no box, answered no): %s", text ? text : "");
    return false;
}

int VNpanel::OkBox(const char* text) {
    if (InfoBoxHook != nullptr) return InfoBoxHook(text);
    ZRFlog::Instance()->Print(Channel(), "OkBox: %s", text ? text : "");
    return 0;
}
