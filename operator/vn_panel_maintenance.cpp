// The maintenance menu of the information strip: the two trash emptyings, the rebuilds and
// purges of the job store (each on a thread of its own after the operator's confirmations)
// and the exit.
//
// Threads: the menu and its questions run on the user-interface thread; each rebuild or purge
// runs detached on its own thread (the menu returns at once). A counter of running procedures
// with a condition variable lets a waiter (tests, shut-down) know when they are done.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_popup.h"
#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/maintenance.h"

int (*VNpanel::MaintenancePopupHook)(const char* const* items) = nullptr;

namespace {

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

std::mutex g_runMutex;
std::condition_variable g_runDone;
int g_running = 0;

constexpr const char* kItems[] = {
    "Empty 'Source images' trashcan",
    "Empty 'Job queue' trashcan",
    "",
    "Rebuild 'Source images' database",
    "Rebuild 'Job queue' database",
    "",
    "Purge invalid 'Source images'",
    "Purge incomplete 'Job queue'",
    "",
    "Exit to shell",
    nullptr,
};

}  // namespace

int VNpanel::MaintenanceRunning() {
    std::lock_guard lock(g_runMutex);
    return g_running;
}

bool VNpanel::WaitMaintenance(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_runMutex);
    return g_runDone.wait_for(lock, timeout, [] { return g_running == 0; });
}

void VNpanel::StartMaintenance(int (*procedure)(const JobQueues&)) {
    const JobQueues queues = StoreQueues();
    {
        std::lock_guard lock(g_runMutex);
        ++g_running;
    }
    std::thread([procedure, queues] {
        procedure(queues);
        std::lock_guard lock(g_runMutex);
        --g_running;
        g_runDone.notify_all();
    }).detach();
}

void VNpanel::MaintenanceMenu() {
    int item = 0;
    if (MaintenancePopupHook != nullptr) {
        item = MaintenancePopupHook(kItems);
    } else {
        // The menu ends the touch that opened it (a pop-up runs its own loop).
        CancelTouch();
        ZRFwidget* anchor = &slots[ID_DISKINFO];
        item = ZRFpopup::Show(anchor, "Maintenance", kItems, nullptr, ZRF_WIDGET_POPUP_ROW);
    }
    MaintenanceItem(item);
}

void VNpanel::MaintenanceItem(int item) {
    if (item > 0) ZRFlog::Instance()->Print(Channel(), "Maintenance: %d", item);
    switch (item) {
        case 1:
            sourceView_->EmptyTrash();
            break;
        case 2:
            outputView_->EmptyTrash();
            break;
        case 4:
            if (YesNoBox("<Rebuild 'Source images' database?>") &&
                YesNoBox("<This operation will move all 'Source images' into 'Current' queue!> |<Continue "
                         "anyway?>"))
                StartMaintenance(RebuildSourceImages);
            break;
        case 5:
            if (YesNoBox("<Rebuild 'Job queue' database?>") &&
                YesNoBox(
                    "<This operation will move all 'Job queue' into 'Archive' queue!> |<Continue anyway?>"))
                StartMaintenance(RebuildJobQueue);
            break;
        case 7:
            if (YesNoBox("<This operation will remove all images from the 'Source images' queue!> |<Continue "
                         "anyway?>"))
                StartMaintenance(PurgeSourceImages);
            break;
        case 8:
            if (YesNoBox("<This operation will remove all incomplete jobs from the 'Job queue'> |<Continue "
                         "anyway?>"))
                StartMaintenance(PurgeJobQueue);
            break;
        case 10:
            if (YesNoBox("Do you really want to exit from the application?")) EndModalLoop(VN_END_EXIT);
            break;
        default:
            break;  // dismissed, or a separator
    }
}
