// What machine control's files share among themselves (not a public header).
#pragma once

#include <cstdint>
#include <mutex>

// The application's automation switches ("-no_auto", "-debug_auto"); off without an
// application object.
bool ZRFmcNoAuto();
bool ZRFmcDebugAuto();

// Registers a log channel (name cut to 15 characters).
int ZRFmcChannel(const char* name);
// One line on a log channel of the program's log.
void ZRFmcLog(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct ZRFerrorEntry;
// Formats an alarm (unit, axis, code, values, custom text) and posts it to the panel when the
// scheduler's AcceptAlarm and the application's SetError accept it; freed otherwise.
void ZRFmcPostAlarm(const ZRFerrorEntry& alarm);

// Held while something a monitor window may show is destroyed or leaves its place (a device,
// a gateway board and its slot, a driver, a PID loop), and by the monitors while they use one:
// a release on any thread then cannot free it under a monitor, and the monitor sees it gone.
std::recursive_mutex& ZRFmcLifeLock();
