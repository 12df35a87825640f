// The remote display and the monitor pages of machine control.
//
// The framework never calls machine control directly: machine control installs a
// ZRFmonitorLink when it has a scheduler. Without one (the print server) the pages still
// answer: the frames and scripts are written, the driver and PID lists are empty and the
// data writers write nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ZRFhttpresource;

// One entry of a driver's I/O table; code 0 ends the table. Code 100 opens a column (pointer:
// its title), 101-108 RxPDO n, 111-118 TxPDO n (pointer: the PDO record), any other code a
// field of |code| bits (pointer: its name, null for an unnamed gap; -8, -16, -32 signed).
struct ZRFioEntry {
    int32_t code = 0;
    const void* pointer = nullptr;
};

// What the PDO pages read and change of one driver.
struct ZRFmonitorDriver {
    const char* name = "";
    int8_t* debugLevel = nullptr;       // 0-5
    const ZRFioEntry* table = nullptr;  // null when the driver has no device
    bool* logTx = nullptr;              // the device's flags
    bool* logRx = nullptr;
    // The 64-bit value of a PDO entry (an RxPDO's variable, a TxPDO's value field).
    std::function<uint64_t(const ZRFioEntry&)> pdoValue;
};

struct ZRFmonitorLink {
    // Driver `index` of the scheduler's list; false past its end (the list is walked from 0).
    std::function<bool(int index, ZRFmonitorDriver* out)> getDriver;
    std::function<int()> pidCount;
    std::function<std::string(int index)> pidName;
    std::function<void(ZRFhttpresource*)> writeAutoHtml, writeAutoJson;
    std::function<void(ZRFhttpresource*, int pid)> writePidHtml, writePidJson;
    std::function<void(ZRFhttpresource*)> writePhaseHtml, writePhaseJson;
    std::function<void(int index, bool on)> setPhaseLog;
    std::function<void(int index)> togglePhaseLog;
};

// Machine control installs its link (an empty link: no scheduler).
void ZRFhttpSetMonitorLink(ZRFmonitorLink link);
ZRFmonitorLink ZRFhttpMonitorLink();

// Registers the remote display, the monitor pages and their feeds (with the built-in pages).
void ZRFhttpRegisterMonitorPages();
