// Automatic nesting: rows across the media width from the top down, nothing sticking out on
// the right.
//
// Each placed image i offers candidates next to it, a gap away: to its right, below it,
// diagonally, at the left edge a gap below its top and below it, and, level with it, a gap
// right of the left edge of every image j whose top lies between i's top and i's own length
// above it, and i's width and gap right of that edge. The gap after image i is the spacing,
// or, when the spacing is larger than the image, the spacing less the image (the spacing then
// acts as a pitch). The first candidate (by y, then x) that fits the width and overlaps no
// placed image wins (images may touch: the gap comes from where the candidates lie, not from
// the test). Candidates are whole pixels rounded up, so the caller's truncation never moves an
// image onto the one before it, and the tests run in 64-bit integers.
//
// Invariant of a re-nest: an image placed overlaps no image placed before it and no image
// kept where it is (one wider than the media), wherever that one comes in the order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "operator/layout_editor.h"
#include "operator/undo_stack.h"

namespace {

struct Box {
    int64_t x, y, w, h;  // thousandths of a pixel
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

// True when the two boxes share an area of positive width and height.
bool Overlap(const Box& a, const Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

}  // namespace

std::optional<std::pair<double, double>> LayoutEditor::NestImage(double W, double H) const {
    // The images to keep off: all of them, or while re-nesting those already placed and those
    // kept where they are.
    std::vector<const PlacedImage*> obstacles;
    for (std::size_t i = 0; i < images.size(); ++i)
        if (considered_.empty() || (i < considered_.size() && considered_[i])) obstacles.push_back(&images[i]);
    const std::size_t n = obstacles.size();
    if (W > width + 1e-9) return std::nullopt;
    if (n == 0) return std::make_pair(0.0, 0.0);
    const double sx = host_->SpacingXMm() / scale, sy = host_->SpacingYMm() / scale;

    std::vector<Box> placed;
    placed.reserve(n);
    for (const PlacedImage* e : obstacles)
        placed.push_back(
            Box{int64_t{e->x} * 1000, int64_t{e->y} * 1000, Milli(e->ExtentW(scale)), Milli(e->ExtentH(scale))});

    std::vector<std::pair<int64_t, int64_t>> cand;  // (y, x) in whole pixels
    cand.reserve(n * 7 + 1);
    // Re-nesting with kept images only: the top left corner is where the first image goes.
    if (!considered_.empty()) cand.emplace_back(0, 0);
    for (const PlacedImage* ep : obstacles) {
        const PlacedImage& e = *ep;
        const double xi = e.x, yi = e.y, wi = e.ExtentW(scale), hi = e.ExtentH(scale);
        const double gx = Gap(sx, wi), gy = Gap(sy, hi);
        cand.emplace_back(e.y, Up(xi + wi + gx));
        cand.emplace_back(Up(yi + hi + gy), e.x);
        cand.emplace_back(Up(yi + hi + gy), Up(xi + wi + gx));
        cand.emplace_back(Up(yi + gy), 0);
        cand.emplace_back(Up(yi + hi + gy), 0);
        for (const PlacedImage* oj : obstacles) {
            const double xj = oj->x, yj = oj->y;
            if (yj <= yi && yi <= yj + hi) {
                cand.emplace_back(e.y, Up(xj + gx));
                cand.emplace_back(e.y, Up(xj + wi + gx));
            }
        }
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());

    const int64_t wm = Milli(W), hm = Milli(H);
    const int64_t limit = Milli(width);
    for (const auto& [cy, cx] : cand) {
        const Box c{cx * 1000, cy * 1000, wm, hm};
        if (c.x + c.w > limit) continue;
        bool free = true;
        for (const Box& b : placed)
            if (Overlap(c, b)) {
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
        // An image wider than the media has no place: it is kept where it is ((0, 0) would lie
        // on the first image), and every image placed, before it or after it, keeps off it.
        std::vector<bool> kept(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) kept[i] = images[static_cast<std::size_t>(i)].ExtentW(scale) > width + 1e-9;
        for (int i = 0; i < n; ++i) {
            PlacedImage& e = images[static_cast<std::size_t>(i)];
            if (kept[i]) continue;
            considered_ = kept;
            for (int j = 0; j < i; ++j) considered_[j] = true;
            const auto at = NestImage(e.ExtentW(scale), e.ExtentH(scale));
            considered_.clear();
            if (!at) continue;
            const int32_t nx = static_cast<int32_t>(at->first), ny = static_cast<int32_t>(at->second);
            if (nx == e.x && ny == e.y) continue;
            undo_->Push(std::make_unique<UndoAction_ImageProperties>(i, e));
            e.x = nx;
            e.y = ny;
        }
    }
    host_->Redraw();
}
