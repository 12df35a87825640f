// The write-filter library's C entry as the framework's front calls it.
#pragma once

#include "writefilter/zr_writefilterlib.h"
