// Stand-in for the file-based write filter's library: the procedures the write-filter library
// calls, acting on the simulated filter (platform/sim/writefilter_sim.h). Built twice: whole,
// and without FbwfFindNext (FAKE_FBWF_WITHOUT_FINDNEXT) for the missing-procedure path.
#include <cstdint>

#include "platform/sim/writefilter_sim.h"

#define FAKE_FBWF_API extern "C" __attribute__((visibility("default")))

namespace {
// What the fake answers for the procedures the library loads but never calls.
constexpr uint32_t kErrorNotSupported = 50;
}  // namespace

FAKE_FBWF_API uint32_t FbwfIsFilterEnabled(uint32_t* current, uint32_t* next) {
    if (!current || !next) return platform::sim::kErrorInvalidParameter;
    bool c = false, n = false;
    const uint32_t rc = platform::sim::filter_query(c, n);
    if (rc != 0) return rc;
    *current = c ? 1 : 0;
    *next = n ? 1 : 0;
    return 0;
}

FAKE_FBWF_API uint32_t FbwfEnableFilter() {
    return platform::sim::filter_enable();
}

FAKE_FBWF_API uint32_t FbwfDisableFilter() {
    return platform::sim::filter_disable();
}

FAKE_FBWF_API uint32_t FbwfCommitFile(const wchar_t* volume, const wchar_t* path) {
    if (!volume || !path) return platform::sim::kErrorInvalidParameter;
    return platform::sim::filter_commit_wide(volume, path, "library");
}

FAKE_FBWF_API uint32_t FbwfRestoreFile(const wchar_t*, const wchar_t*) {
    return kErrorNotSupported;
}
FAKE_FBWF_API uint32_t FbwfFindFirst(const wchar_t*, void*, uint32_t*) {
    return kErrorNotSupported;
}
#ifndef FAKE_FBWF_WITHOUT_FINDNEXT
FAKE_FBWF_API uint32_t FbwfFindNext(void*, uint32_t*) {
    return kErrorNotSupported;
}
#endif
FAKE_FBWF_API uint32_t FbwfFindClose(void*) {
    return kErrorNotSupported;
}
