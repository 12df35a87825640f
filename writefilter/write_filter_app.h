// The library instance behind the C entry: picks the filter kind and owns the implementation.
#pragma once

#include "writefilter/write_filter.h"

namespace zr::writefilter {

class WriteFilterApp {
  public:
    WriteFilterApp() = default;
    WriteFilterApp(const WriteFilterApp&) = delete;
    WriteFilterApp& operator=(const WriteFilterApp&) = delete;
    // Leaves the implementation alone: cleanup deletes it.
    ~WriteFilterApp() = default;

    // Reports the detected version through the callback (level 0), creates the filter for it and
    // initialises it; on failure the implementation is deleted again and the exception goes on.
    void init(const zr_writefilterlib_config_t* config);
    // Deletes the implementation whatever its cleanup does; throws without implementation.
    void cleanup();

    FilterState getState();
    void enable();
    void disable();
    void commitFile(const char* utf8Path);

    bool hasImplementation() const { return impl_ != nullptr; }

  private:
    IWriteFilter& impl();

    // Raw owner: the implementation must outlive this object when the process exits with the
    // library still initialised; cleanup is the only place that deletes it.
    IWriteFilter* impl_ = nullptr;
};

}  // namespace zr::writefilter
