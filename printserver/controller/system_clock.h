// Setting the system clock from a peer's date (the controller's update records, the RIP's
// "set_date"). The date comes from the network, so it is always recorded and logged, and
// applied to the machine's clock only when the machine allows it (environment
// ZR_ALLOW_CLOCK_SET=1 and the privilege to set the clock).
#pragma once

#include <vector>

#include "printserver/controller/varnolt_info.h"

namespace SystemClock {

enum class Outcome { Recorded, Applied, Failed, Invalid };

// Checks the date, records it and applies it when allowed.
Outcome Set(const SystemTime& utc);

// Dates received so far (oldest first, at most kKeep), for tests and the info page.
constexpr int kKeep = 16;
std::vector<SystemTime> Received();
void ClearReceived();

// True when the fields form a real date and time (year 1970..9999).
bool Valid(const SystemTime& t);

}  // namespace SystemClock
