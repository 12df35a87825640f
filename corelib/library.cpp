/*
 * Holds the last init flags in an atomic so any thread can read them, and returns empty strings
 * that are built once on first use.
 */
#include "corelib/library.h"

#include <atomic>

namespace zr {
namespace {
std::atomic<int32_t> g_flags{0};
}  // namespace

int32_t corelib_init_flags() {
    return g_flags.load();
}
void set_corelib_init_flags(int32_t flags) {
    g_flags.store(flags);
}

const std::string& empty_string() {
    static const std::string empty;
    return empty;
}

const std::wstring& empty_wstring() {
    static const std::wstring empty;
    return empty;
}

}  // namespace zr
