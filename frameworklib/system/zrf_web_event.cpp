/*
 * Holds one sink in an atomic pointer; notifying before a sink is installed does nothing.
 */
#include "frameworklib/system/zrf_web_event.h"

#include <atomic>

namespace {
std::atomic<ZRFwebEventSink> g_sink{nullptr};
}

void ZRFsetWebEventSink(ZRFwebEventSink sink) {
    g_sink.store(sink);
}

void ZRFnotifyWebEvent(int event) {
    if (ZRFwebEventSink sink = g_sink.load()) sink(event);
}
