// Records every line of text the canvases draw while it lives, with the box its glyphs' ink
// covers and whether all of that ink shows: the way a test judges that no text is cut.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/gfx/canvas.h"

namespace uitest {

class DrawnTexts {
  public:
    DrawnTexts() {
        platform::gfx::set_text_observer([this](const platform::gfx::DrawnText& d) {
            std::lock_guard lock(mu_);
            lines_.push_back(d);
        });
    }
    ~DrawnTexts() { platform::gfx::set_text_observer({}); }
    DrawnTexts(const DrawnTexts&) = delete;
    DrawnTexts& operator=(const DrawnTexts&) = delete;

    std::vector<platform::gfx::DrawnText> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    // The lines drawn on `screen` not shown whole, one per line as "text" at x,y wxh; empty
    // when every one is. (Fonts are warmed up and texts measured on scratch bitmaps, cut on
    // purpose: only lines on the screen asked for count.)
    std::string Cut(const platform::gfx::Bitmap& screen) const {
        std::string out;
        for (const auto& d : Lines())
            if (!d.whole && d.target == &screen)
                out += "\"" + d.text + "\" at " + std::to_string(d.ink.x) + "," + std::to_string(d.ink.y) +
                       " " + std::to_string(d.ink.w) + "x" + std::to_string(d.ink.h) + "\n";
        return out;
    }
    // Every drawn text, joined by '|' (to look for texts that must or must not be there).
    std::string All() const {
        std::string out;
        for (const auto& d : Lines()) out += d.text + "|";
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<platform::gfx::DrawnText> lines_;
};

}  // namespace uitest
