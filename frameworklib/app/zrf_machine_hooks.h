// Where machine control plugs into the framework.
//
// The framework knows a machine-control driver only as an opaque unit pointer (ZRFdrv, never
// defined here) and calls machine control only through these hooks. The program installs them
// before the framework starts (the executable's main); a program without machine control
// leaves them empty: no drive alarm texts, units without names, no driver entries on the log
// page. Installed once on the main thread before any other thread runs, read afterwards.
#pragma once

#include <cstdint>

class ZRFdrv;
class ZRFhttpresource;

struct ZRFmachineHooks {
    // Start-up, right after the framework's own error texts: the drive alarm texts.
    void (*registerDriverAlarms)() = nullptr;
    // The error registry's view of a driver given as a unit: its unit number, its name and
    // the name of axis `axis` (nullptr for no axis or one the driver does not have). The
    // names must live as long as the registry.
    void (*unitNames)(const ZRFdrv* unit, int axis, int32_t* number, const char** name,
                      const char** axisName) = nullptr;
    // The log page's debug menu: one entry per driver with an I/O table and per PID loop.
    void (*writeLogMenu)(ZRFhttpresource* page) = nullptr;
};

// The one set of hooks of the process.
ZRFmachineHooks& ZRFmachine();
