// A set of rectangles combined like the clip regions of the drawing code.
#pragma once

#include <memory>
#include <vector>

#include "platform/gfx/bitmap.h"

namespace platform::gfx {

// The combine modes, numbered as the framework passes them.
enum class RegionOp { And = 1, Or = 2, Xor = 3, Diff = 4, Copy = 5 };

class Region {
  public:
    Region();
    explicit Region(const Rect& r);
    Region(const Region& o);
    Region& operator=(const Region& o);
    ~Region();

    bool empty() const;
    bool contains(int x, int y) const;
    void combine(const Region& other, RegionOp op);
    void translate(int dx, int dy);
    std::vector<Rect> rects() const;

    struct Impl;
    Impl* impl() const { return impl_.get(); }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::gfx
