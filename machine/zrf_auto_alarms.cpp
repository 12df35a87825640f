// Drive alarm texts of machine control, registered once at start-up.
#include "frameworklib/app/zrf_app.h"
#include "machine/zrf_auto.h"

ZRFauto* ZRFauto::instance = nullptr;

void ZRFauto::RegisterDriverAlarms() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    constexpr int kAnyAxis = -2;
    ZRFdrv* any = ZRF_ANY_UNIT;
    app->RegisterAxisError(any, kAnyAxis, 501, "$d|<Jog not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 502, "$d|<Home not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 503, "$d|<Move not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 504, "$d|<Torque not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 505, "$d|<Jog timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 506, "$d|<Home timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 507, "$d|<Move timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 508, "$d|<Torque timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 509, "$d|<Following error>", 16);
    app->RegisterAxisError(any, kAnyAxis, 510, "$d|<Home not executed>", 16);
    app->RegisterAxisError(any, kAnyAxis, 511, "$d|<Requested position out of range>", 50);
    app->RegisterAxisError(any, kAnyAxis, 512, "$d|<Driver halted!>", 256);
    app->RegisterAxisError(any, kAnyAxis, 513, "$d|<Driver fault!>", 0);
    app->RegisterAxisError(any, kAnyAxis, 514, "$d|<Limit switch reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 514, 1, "$d|<Min. limit switch reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 514, 2, "$d|<Max. limit switch reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 515, 1, "$d|<Min. software limit reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 515, 2, "$d|<Max. software limit reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 516, "$d|<Invalid parameter>", 0);
    app->RegisterAxisError(any, kAnyAxis, 517, "$d|<STO activated while powered>", 0);
    app->RegisterAxisError(any, kAnyAxis, 518, "$d|<Reset encoder timeout>", 0);
}
