// Machine control's side of the framework hooks: the drive alarm texts, the names the error
// registry keeps for a driver, and the log page's driver and PID entries.
#include "frameworklib/app/zrf_machine_hooks.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_pid.h"

namespace {

constexpr int kColumnWidth = 185;  // pixels per I/O-table column of a PDO monitor window
constexpr int kRowHeight = 18;

void UnitNames(const ZRFdrv* unit, int axis, int32_t* number, const char** name, const char** axisName) {
    *number = unit->unit;
    *name = unit->name;
    if (axis >= 0 && axis < ZRFdrv::kAxes) *axisName = unit->axes[axis].name;
}

void WriteLogMenu(ZRFhttpresource* page) {
    if (ZRFauto* scheduler = ZRFauto::instance) {
        for (int i = 0; i < ZRFauto::kDrivers; ++i) {
            ZRFdrv* d = scheduler->GetDriver(i);
            if (d == nullptr) break;
            int columns = 0, rows = 0;
            if (d->GetIOTable(&columns, &rows) == nullptr || rows < 1) continue;
            page->Printf(
                "<li><a href='#' onclick='window.open(\"pdo_monitor?id=%d\", \"%s\", "
                "\"width=%d,height=%d,scrollbar=0,location\")'>%s</a></li>",
                i, d->name, columns * kColumnWidth, rows * kRowHeight + 20, d->name);
        }
    }
    if (ZRFpid::count > 0) {
        page->Printf("<li class='divider'></li>");
        for (int i = 0; i < ZRFpid::count; ++i) {
            const char* pidName = ZRFpid::list[i]->name;
            page->Printf(
                "<li><a href='#' onclick='window.open(\"pid_monitor?pid_index=%d\", \"%s\", "
                "\"width=%d,height=%d,scrollbar=0,location\")'>%s</a></li>",
                i, pidName, 185, 300, pidName);
        }
    }
}

}  // namespace

void ZRFauto::InstallFrameworkHooks() {
    ZRFmachineHooks& hooks = ZRFmachine();
    hooks.registerDriverAlarms = &ZRFauto::RegisterDriverAlarms;
    hooks.unitNames = &UnitNames;
    hooks.writeLogMenu = &WriteLogMenu;
}
