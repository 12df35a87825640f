// Internal: what a Font holds for drawing (shared between font.cpp and canvas.cpp).
#pragma once

#include <cairo-ft.h>
#include <cairo.h>

#include "platform/gfx/font.h"

namespace platform::gfx {

struct Font::Impl {
    cairo_font_face_t* face = nullptr;  // null: cairo's toy sans font
    cairo_scaled_font_t* scaled = nullptr;
    double sx = 1.0;  // horizontal squeeze for a given average width
    int ascent = 0;
    int descent = 0;
    ~Impl();
};

}  // namespace platform::gfx
