// Reads the top-left pixels of an X display's screen (Xlib stays out of the test sources).
#pragma once

#include <string>

#include "platform/gfx/bitmap.h"

namespace uitest {
// The top-left w x h pixels of the display's screen, opaque; empty when it cannot be read.
platform::gfx::Bitmap GrabScreen(const std::string& display, int w, int h);
bool CanGrabScreen();
}  // namespace uitest
