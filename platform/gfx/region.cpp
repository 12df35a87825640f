/*
 * Wraps a cairo integer region behind Region's pimpl. Impl owns one cairo_region_t, each
 * constructor creates or copies one, and ~Impl destroys it. Copies are deep, so two Regions never
 * share a cairo region. combine applies the cairo set operation chosen by RegionOp to this region
 * in place, and rects lists the result as plain Rects.
 */
#include "platform/gfx/region.h"

#include <cairo.h>

namespace platform::gfx {

// Destroying Impl releases the cairo region, so Region's defaulted destructor needs nothing more.
struct Region::Impl {
    cairo_region_t* r = nullptr;
    ~Impl() {
        if (r) cairo_region_destroy(r);
    }
};

Region::Region() : impl_(std::make_unique<Impl>()) {
    impl_->r = cairo_region_create();
}

Region::Region(const Rect& rc) : impl_(std::make_unique<Impl>()) {
    // An empty Rect gives an empty region instead of a zero- or negative-sized cairo rectangle.
    if (rc.empty()) {
        impl_->r = cairo_region_create();
    } else {
        cairo_rectangle_int_t c{rc.x, rc.y, rc.w, rc.h};
        impl_->r = cairo_region_create_rectangle(&c);
    }
}

Region::Region(const Region& o) : impl_(std::make_unique<Impl>()) {
    impl_->r = cairo_region_copy(o.impl_->r);
}

Region& Region::operator=(const Region& o) {
    if (this != &o) {
        // Self-assignment is skipped, and the new copy is made before the old region is destroyed.
        cairo_region_t* c = cairo_region_copy(o.impl_->r);
        cairo_region_destroy(impl_->r);
        impl_->r = c;
    }
    return *this;
}

// Defined here, where Impl is complete, so that unique_ptr can delete it.
Region::~Region() = default;

bool Region::empty() const {
    return cairo_region_is_empty(impl_->r);
}

bool Region::contains(int x, int y) const {
    return cairo_region_contains_point(impl_->r, x, y);
}

// Each operation changes this region in place and leaves other unchanged. For example, Diff
// removes other's area from this one.
void Region::combine(const Region& other, RegionOp op) {
    switch (op) {
        case RegionOp::And:
            cairo_region_intersect(impl_->r, other.impl_->r);
            break;
        case RegionOp::Or:
            cairo_region_union(impl_->r, other.impl_->r);
            break;
        case RegionOp::Xor:
            cairo_region_xor(impl_->r, other.impl_->r);
            break;
        case RegionOp::Diff:
            cairo_region_subtract(impl_->r, other.impl_->r);
            break;
        // Copy replaces this region with a deep copy of other through operator=.
        case RegionOp::Copy:
            *this = other;
            break;
    }
}

void Region::translate(int dx, int dy) {
    cairo_region_translate(impl_->r, dx, dy);
}

// cairo keeps a region as non-overlapping rectangles, and they are returned in cairo's order.
std::vector<Rect> Region::rects() const {
    std::vector<Rect> out;
    const int n = cairo_region_num_rectangles(impl_->r);
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t c;
        cairo_region_get_rectangle(impl_->r, i, &c);
        out.push_back({c.x, c.y, c.width, c.height});
    }
    return out;
}

}  // namespace platform::gfx
