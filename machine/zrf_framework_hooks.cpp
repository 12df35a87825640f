// Machine control's side of the framework hooks: the drive alarm texts, the names the error
// registry keeps for a driver, the log page's driver and PID entries, what the monitor pages
// read (drivers, PID loops, the phases' log switches) and the monitors' boards, blocks and
// soft PLCs. Every hook reads the scheduler and the registries when it is called, so with no
// scheduler the pages list nothing.
#include <cstddef>
#include <string>

#include "frameworklib/app/zrf_machine_hooks.h"
#include "frameworklib/http/zrf_http_monitor.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "machine/zrf_auto.h"
#include "frameworklib/ui/zrf_panel.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_monitor_sources.h"
#include "machine/zrf_monitors.h"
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

// The device's I/O table is read by the pages as their own entry type.
static_assert(sizeof(ACC_IO_ENTRY) == sizeof(ZRFioEntry));
static_assert(offsetof(ACC_IO_ENTRY, kind) == offsetof(ZRFioEntry, code));
static_assert(offsetof(ACC_IO_ENTRY, name) == offsetof(ZRFioEntry, pointer));

uint64_t PdoValue(const ZRFioEntry& e) {
    const auto* pdo = static_cast<const ACC_PDO*>(e.pointer);
    if (pdo == nullptr) return 0;
    if (e.code >= 101 && e.code <= 108 && pdo->variable != nullptr) return *pdo->variable;
    return pdo->value;
}

bool MonitorDriver(int index, ZRFmonitorDriver* out) {
    ZRFauto* scheduler = ZRFauto::instance;
    if (scheduler == nullptr || index < 0 || index >= ZRFauto::kDrivers) return false;
    ZRFdrv* d = scheduler->GetDriver(index);
    if (d == nullptr) return false;
    out->name = d->name;
    out->debugLevel = &d->debugLevel;
    out->table = reinterpret_cast<const ZRFioEntry*>(d->GetIOTable(nullptr, nullptr));
    out->logTx = d->device != nullptr ? &d->device->logTx : nullptr;
    out->logRx = d->device != nullptr ? &d->device->logRx : nullptr;
    out->pdoValue = PdoValue;
    return true;
}

ZRFmonitorLink MonitorLink() {
    ZRFmonitorLink link;
    link.getDriver = MonitorDriver;
    link.pidCount = [] { return ZRFpid::count; };
    link.pidName = [](int index) {
        return index >= 0 && index < ZRFpid::count ? std::string(ZRFpid::list[index]->name) : std::string();
    };
    link.setPhaseLog = [](int index, bool on) { ZRFphaseMonitor::SetLog(index, on); };
    link.togglePhaseLog = [](int index) { ZRFphaseMonitor::ToggleLog(index); };
    // The monitor pages' bodies and data, with or without a scheduler.
    link.writeAutoHtml = [](ZRFhttpresource* r) { autoMonitor.WriteHtml(r); };
    link.writeAutoJson = [](ZRFhttpresource* r) { autoMonitor.WriteJson(r); };
    link.writePidHtml = [](ZRFhttpresource* r, int index) { autoMonitor.WritePidHtml(r, index); };
    link.writePidJson = [](ZRFhttpresource* r, int index) { autoMonitor.WritePidJson(r, index); };
    link.writePhaseHtml = [](ZRFhttpresource* r) { phaseMonitor.WriteHtml(r); };
    link.writePhaseJson = [](ZRFhttpresource* r) { phaseMonitor.WriteJson(r); };
    return link;
}

}  // namespace

void ZRFauto::InstallFrameworkHooks() {
    ZRFhttpSetMonitorLink(MonitorLink());
    ZRFmachineHooks& hooks = ZRFmachine();
    hooks.registerDriverAlarms = &ZRFauto::RegisterDriverAlarms;
    hooks.unitNames = &UnitNames;
    hooks.writeLogMenu = &WriteLogMenu;
    ZRFpanel::MonitorToggleHook = &ZRFtoggleMonitor;
    ZRFinstallMonitorSources();  // the boards, blocks and soft PLCs the monitors show
}
