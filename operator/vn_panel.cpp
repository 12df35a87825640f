#include "operator/vn_panel.h"

#include "frameworklib/log/zrf_log.h"
#include "operator/outq_print.h"
#include "operator/queue_load.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/vn_print_server.h"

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
    const VNprintServer* server = VNprintServer::Instance();
    return server != nullptr && server->ControllerState() >= kControllerReady;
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
    if (VNprintServer* server = VNprintServer::Instance()) server->Status().Clear();
    ShowPage("StartupPage");
}

bool VNpanel::KeyChar(unsigned, unsigned, unsigned) {
    return false;  // the framework's keys apply (Esc ends the loop, H and S the cursor)
}

void VNpanel::Refresh(bool tick) {
    VNprintServer* server = VNprintServer::Instance();
    if (server != nullptr) server->SyncJobStoreSettings();
    if (!ServerReady()) return;
    if (!tick) return;
    OutQ_SchedulePrint(GetAsyncCommand() != 0);
    if (server->Status().state.load() == 0) lastCopiesSeen = -1;
}

namespace {

// A copy of the source-queue entry at a view index, taken under the queue's lock (the index
// comes from a posted command and the queue may have changed since).
std::unique_ptr<QueueEntry> SourceEntryAt(int index) {
    QueueDbase* source = StoreQueues().source;
    if (source == nullptr || index < 0) return nullptr;
    std::lock_guard<QueueDbase> lock(*source);
    const QueueEntry* entry = source->Entry(index);
    if (entry == nullptr) return nullptr;
    return std::make_unique<QueueEntry>(*entry);
}

}  // namespace

void VNpanel::Command(int code, int value, int async) {
    ++commandsHandled_;
    switch (code) {
        case ID_PRINTER_INFO_CHANGED:
            if (const VNprintServer* server = VNprintServer::Instance()) {
                const std::string name = server->Info().Name();
                SelectSkin(name.empty() ? nullptr : name.c_str());
            }
            break;
        case ID_START_PRINT:
            if (async)
                OutQ_PrintActive();
            else
                ExecuteAsync(ID_START_PRINT, false);
            break;
        case ID_ADD_IMAGE_TO_QUEUE:
        case ID_ADD_IMAGE_AND_PRINT:
            // Without the layout editor, "add to the layout, then queue it" and "queue the image"
            // both end in a one-image layout queued to play.
            if (auto entry = SourceEntryAt(value)) OutQ_AddImage(entry.get());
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
