// The C entry's header, also under the library's top folder.
#pragma once

#include "upgrade/capi/zr_upgradelib.h"
