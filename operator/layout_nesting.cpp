// Automatic nesting: rows across the media width from the top down, a gap kept to every
// placed image, nothing sticking out on the right.
//
// Each placed image i offers candidates next to it: to its right, below it, diagonally, at the
// left edge a gap below its top and below it, and, level with it, a gap right of the left edge
// of every image whose span holds its top and right of that image. The first candidate (by y,
// then x) that keeps the gap to every placed image and fits the width wins. The gap after an
// image is the spacing, or, when the spacing is larger than the image, the spacing less the
// image (the spacing then acts as a pitch). Candidates are whole pixels rounded up, so the
// caller's truncation keeps the gap, and the tests run in 64-bit integers. The lowest free row
// below everything is always a candidate, so an image that fits the width always finds a place.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "operator/layout_editor.h"
#include "operator/undo_stack.h"

namespace {

struct Box {
    int64_t x, y, w, h, gx, gy;  // thousandths of a pixel; gaps after the box
};

int64_t Milli(double v) {
    return static_cast<int64_t>(std::llround(v * 1000.0));
}

// Whole pixels, rounded up (a hair of rounding error does not push a value up a pixel).
int64_t Up(double v) {
    return static_cast<int64_t>(std::ceil(v - 1e-6));
}

double Gap(double spacing, double extent) {
    return spacing > extent ? spacing - extent : spacing;
}

// True when the two boxes keep the gaps between them (touching at the gap is allowed).
bool Apart(const Box& a, const Box& b) {
    return a.x >= b.x + b.w + b.gx || b.x >= a.x + a.w + a.gx || a.y >= b.y + b.h + b.gy ||
           b.y >= a.y + a.h + a.gy;
}

}  // namespace

std::optional<std::pair<double, double>> LayoutEditor::NestImage(double W, double H) const {
    const int n = considered_ >= 0 ? std::min(considered_, Count()) : Count();
    if (W > width + 1e-9) return std::nullopt;
    if (n == 0) return std::make_pair(0.0, 0.0);
    const double sx = host_->SpacingXMm() / scale, sy = host_->SpacingYMm() / scale;

    std::vector<Box> placed;
    placed.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const PlacedImage& e = images[static_cast<std::size_t>(i)];
        const double wi = e.ExtentW(scale), hi = e.ExtentH(scale);
        placed.push_back(Box{int64_t{e.x} * 1000, int64_t{e.y} * 1000, Milli(wi), Milli(hi),
                             Milli(Gap(sx, wi)), Milli(Gap(sy, hi))});
    }

    std::vector<std::pair<int64_t, int64_t>> cand;  // (y, x) in whole pixels
    cand.reserve(static_cast<std::size_t>(n) * 7 + 1);
    int64_t lowest = 0;
    for (int i = 0; i < n; ++i) {
        const PlacedImage& e = images[static_cast<std::size_t>(i)];
        const double xi = e.x, yi = e.y, wi = e.ExtentW(scale), hi = e.ExtentH(scale);
        const double gx = Gap(sx, wi), gy = Gap(sy, hi);
        cand.emplace_back(e.y, Up(xi + wi + gx));
        cand.emplace_back(Up(yi + hi + gy), e.x);
        cand.emplace_back(Up(yi + hi + gy), Up(xi + wi + gx));
        cand.emplace_back(Up(yi + gy), 0);
        cand.emplace_back(Up(yi + hi + gy), 0);
        lowest = std::max(lowest, Up(yi + hi + gy));
        for (int j = 0; j < n; ++j) {
            const PlacedImage& o = images[static_cast<std::size_t>(j)];
            const double hj = o.ExtentH(scale), wj = o.ExtentW(scale);
            if (o.y <= e.y && e.y <= o.y + hj) {
                cand.emplace_back(e.y, Up(o.x + gx));
                // Right of j is where j ends: its own width and gap.
                cand.emplace_back(e.y, Up(o.x + wj + Gap(sx, wj)));
            }
        }
    }
    cand.emplace_back(lowest, 0);
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());

    const int64_t wm = Milli(W), hm = Milli(H), gxm = Milli(Gap(sx, W)), gym = Milli(Gap(sy, H));
    const int64_t limit = Milli(width);
    for (const auto& [cy, cx] : cand) {
        if (cx < 0 || cy < 0) continue;
        const Box c{cx * 1000, cy * 1000, wm, hm, gxm, gym};
        if (c.x + c.w > limit) continue;
        bool free = true;
        for (const Box& b : placed)
            if (!Apart(c, b)) {
                free = false;
                break;
            }
        if (free) return std::make_pair(static_cast<double>(cx), static_cast<double>(cy));
    }
    return std::nullopt;
}

void LayoutEditor::NestAllImages() {
    if (images.empty()) return;
    {
        UndoGroup group(*undo_);
        const int n = Count();
        for (int i = 0; i < n; ++i) {
            PlacedImage& e = images[static_cast<std::size_t>(i)];
            considered_ = i;
            const auto at = NestImage(e.ExtentW(scale), e.ExtentH(scale));
            considered_ = -1;
            if (!at) continue;  // wider than the media: left where it is
            const int32_t nx = static_cast<int32_t>(at->first), ny = static_cast<int32_t>(at->second);
            if (nx == e.x && ny == e.y) continue;
            undo_->Push(std::make_unique<UndoAction_ImageProperties>(i, e));
            e.x = nx;
            e.y = ny;
        }
    }
    host_->Redraw();
}
