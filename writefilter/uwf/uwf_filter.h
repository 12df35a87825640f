// The unified write filter, driven through the management interface (platform/sim/
// writefilter_wmi.h): namespace "ROOT\standardcimv2\embedded", classes "UWF_Filter" and
// "UWF_Volume".
#pragma once

#include <memory>

#include "writefilter/write_filter.h"

namespace zr::writefilter::uwf {

// How long one enumerator wait may take before the operation fails.
inline constexpr int32_t kQueryTimeoutMs = 10000;

class UWFFilter : public IWriteFilter {
  public:
    UWFFilter();
    ~UWFFilter() override;

    void init(const zr_writefilterlib_config_t* config) override;
    void cleanup() override;
    FilterState getState() override;
    void enable() override;
    void disable() override;
    void commitFile(const char* utf8Path) override;

    struct Record;

  private:
    std::unique_ptr<Record> record_;
};

}  // namespace zr::writefilter::uwf
