// ZRFauto: machine control's automation scheduler. The framework's start-up only needs the
// drive alarm texts registered; the scheduler itself is not built here.
#pragma once

class ZRFdrv;

class ZRFauto {
  public:
    // Registers the drive alarm texts 501..518 for any unit and any axis in the application's
    // error registry. Uses no member, so it is static: start-up calls it without a scheduler.
    static void RegisterDriverAlarms();

    // The one scheduler of the process; none in a program without automation.
    static ZRFauto* instance;
};
