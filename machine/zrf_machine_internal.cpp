/*
 * Gives machine control's files the application's automation switches, which read false when there
 * is no application object. It passes channel registration and formatted log lines to the
 * program's log instance. It also hands out one recursive lock, created on its first call.
 */
#include "machine/zrf_machine_internal.h"

#include <cstdarg>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"

bool ZRFmcNoAuto() {
    return theApp != nullptr && theApp->NoAuto != 0;
}
bool ZRFmcDebugAuto() {
    return theApp != nullptr && theApp->DebugAuto != 0;
}

int ZRFmcChannel(const char* name) {
    return ZRFlog::Instance()->RegisterChannel(name);
}

void ZRFmcLog(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZRFlog::Instance()->PrintV(channel, format, args);
    va_end(args);
}

std::recursive_mutex& ZRFmcLifeLock() {
    // Never destroyed: objects with static storage may still take it at exit.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}
