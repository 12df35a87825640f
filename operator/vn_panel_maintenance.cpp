// The maintenance menu of the information strip: the two trash emptyings, the rebuilds and
// purges of the job store (each on a thread of its own after the operator's confirmations)
// and the exit.
//
// Threads: the menu and its questions run on the user-interface thread; each rebuild or purge
// runs on its own thread (the menu returns at once). The threads belong to one object that
// joins those that have ended whenever a run starts or a waiter sees all done, and the rest
// when the program ends, so a store rebuild is never cut off half-way. A counter of running
// procedures with a condition variable lets a waiter (tests, shut-down) know when they are done.
// A procedure that ends posts ID_MAINTENANCE_ENDED to the panel before it counts as done.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_messages.h"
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

class MaintenanceRuns {
  public:
    ~MaintenanceRuns() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (std::thread& t : all) t.join();
    }

    void Start(int (*procedure)(const JobQueues&), const JobQueues& queues) {
        std::lock_guard lock(mutex_);
        JoinEndedLocked();
        ++running_;
        threads_.emplace_back([this, procedure, queues] {
            procedure(queues);
            // The views hold positions and counts of the old lists: the panel reads them again.
            ZRFpostToPanel(WM_ZRF_COMMAND, ID_MAINTENANCE_ENDED, 0);
            std::lock_guard lock(mutex_);
            --running_;
            ended_.push_back(std::this_thread::get_id());
            done_.notify_all();
        });
    }

    int Running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, timeout, [this] { return running_ == 0; })) return false;
        JoinEndedLocked();
        return true;
    }

  private:
    // Threads that said they ended are past their last use of this object: joining them takes
    // no time, even under the lock.
    void JoinEndedLocked() {
        for (const std::thread::id id : ended_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
            if (it == threads_.end()) continue;
            it->join();
            threads_.erase(it);
        }
        ended_.clear();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
};

MaintenanceRuns& Runs() {
    static MaintenanceRuns runs;
    return runs;
}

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
    return Runs().Running();
}

bool VNpanel::WaitMaintenance(std::chrono::milliseconds timeout) {
    return Runs().Wait(timeout);
}

void VNpanel::StartMaintenance(int (*procedure)(const JobQueues&)) {
    Runs().Start(procedure, StoreQueues());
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
