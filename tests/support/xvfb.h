// A private X server for tests that run a real window (Xvfb on a free display number), and the
// reading of its screen (Xlib stays out of the test sources).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"

namespace uitest {

class Xvfb {
  public:
    explicit Xvfb(std::string screen = "1920x1080x24") : screen_(std::move(screen)) {}
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // False when Xvfb is not installed or did not start; -displayfd says when it is ready.
    bool Start();
    const std::string& display() const { return display_; }

  private:
    std::string screen_;
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string display_;
};

// The top-left w x h pixels of the display's screen, opaque; empty when it cannot be read.
platform::gfx::Bitmap GrabScreen(const std::string& display, int w, int h);
// False when the tests were built without Xlib.
bool CanGrabScreen();

// Synthetic pointer input through xdotool (XTest): runs it on the display with `args`, e.g.
// {"mousemove", "10", "20", "mousedown", "1"}. False when it is not installed, failed, or did
// not end within `limit` (then it is killed).
bool HaveXdotool();
bool Xdotool(const std::string& display, const std::vector<std::string>& args,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace uitest
