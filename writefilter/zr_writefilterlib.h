// The C entry's header, also under the library's top folder.
#pragma once

#include "writefilter/capi/zr_writefilterlib.h"
