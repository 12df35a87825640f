// The web event the framework services raise (log line = 7, parameter edit = 2, ...).
//
// The log and the parameters sit below the HTTP server, so they raise the event through this
// sink; the HTTP side installs ZRFapp::NotifyWebEvent here when it starts. No sink: nothing.
#pragma once

using ZRFwebEventSink = void (*)(int event);

void ZRFsetWebEventSink(ZRFwebEventSink sink);
void ZRFnotifyWebEvent(int event);
