// The file-based write filter, driven through the procedures of its library "fbwflib.dll" or,
// for commits, through its manager program "fbwfMgr.exe".
//
// On this system the library is the shared object "libfbwflib.so" and the program "fbwfMgr",
// both loaded or started only from the configured system folder (platform/sim/writefilter_sim.h:
// filter_system_folder), never through a search path.
#pragma once

#include <memory>

#include "writefilter/write_filter.h"

namespace zr::writefilter::fbwf {

inline constexpr const char* kLibraryName = "fbwflib.dll";
inline constexpr const char* kManagerName = "fbwfMgr.exe";
inline constexpr const char* kLibraryFile = "libfbwflib.so";
inline constexpr const char* kManagerFile = "fbwfMgr";

class FBWFFilter : public IWriteFilter {
  public:
    FBWFFilter();
    ~FBWFFilter() override;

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

}  // namespace zr::writefilter::fbwf
