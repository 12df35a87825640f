/*
 * Copies the top-left w by h area of an X11 display's root window into an opaque Bitmap, and
 * reports whether X11 capture was built in; without it, GrabScreen returns a default Bitmap.
 */
#include "xgrab_fixture.h"

#ifdef VARNOLT_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace uitest {

platform::gfx::Bitmap GrabScreen(const std::string& display, int w, int h) {
    platform::gfx::Bitmap out;
#ifdef VARNOLT_HAVE_X11
    Display* d = XOpenDisplay(display.c_str());
    // An unopenable display yields the default Bitmap.
    if (!d) return out;
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (img) {
        out = platform::gfx::Bitmap(w, h);
        // Keeps the low 24 bits and forces full alpha, so 0x123456 becomes 0xFF123456.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.set_pixel(x, y, 0xFF000000u | static_cast<uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF));
        XDestroyImage(img);
    }
    // Reached whether or not XGetImage succeeded.
    XCloseDisplay(d);
#endif
    return out;
}

bool CanGrabScreen() {
#ifdef VARNOLT_HAVE_X11
    return true;
#else
    return false;
#endif
}

}  // namespace uitest
