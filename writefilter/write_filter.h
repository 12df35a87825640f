// What a write-filter implementation offers. Every operation reports failure by throwing
// WriteFilterException (code -1 unless stated).
#pragma once

#include "writefilter/capi/zr_writefilterlib.h"
#include "writefilter/write_filter_exception.h"

namespace zr::writefilter {

struct FilterState {
    bool current = false;  // protecting in this session
    bool next = false;     // protecting after the next start
};

class IWriteFilter {
  public:
    virtual ~IWriteFilter() = default;
    // Connects to the filter; code -2 when the machine has none.
    virtual void init(const zr_writefilterlib_config_t* config) = 0;
    // Releases what init acquired.
    virtual void cleanup() = 0;
    virtual FilterState getState() = 0;
    // Switch for the next start; getState reports it in `next`.
    virtual void enable() = 0;
    virtual void disable() = 0;
    // Writes the file's overlay contents to the protected volume.
    virtual void commitFile(const char* utf8Path) = 0;
};

}  // namespace zr::writefilter
