#include "corelib/capi/zr_corelib.h"

#include "corelib/library.h"
#include "corelib/log/log_manager.h"
#include "corelib/memory/allocator.h"
#include "corelib/system/platform_manager.h"

#define ZR_CORELIB_EXPORT __attribute__((visibility("default")))

extern "C" ZR_CORELIB_EXPORT bool zr_corelib_init(int32_t flags) {
    zr::set_corelib_init_flags(flags);
    // A throwing constructor unregisters itself and make_malloced frees the memory. A repeated
    // init keeps the objects it finds rather than orphaning them.
    if (!zr::system::PlatformManager::exists())
        zr::memory::make_malloced<zr::Singleton<zr::system::PlatformManager>::DynamicAccessor>();
    if ((flags & ZR_CORELIB_LOG) && !zr::log::LogManager::exists())
        zr::memory::make_malloced<zr::Singleton<zr::log::LogManager>::DynamicAccessor>();
    return true;
}

extern "C" ZR_CORELIB_EXPORT void zr_corelib_cleanup(void) {
    // The log manager's worker uses the platform, so it goes first.
    if ((zr::corelib_init_flags() & ZR_CORELIB_LOG) && zr::log::LogManager::exists())
        zr::log::LogManager::destroy();
    if (zr::system::PlatformManager::exists()) zr::system::PlatformManager::destroy();
}

extern "C" ZR_CORELIB_EXPORT const char* zr_corelib_version(void) {
    return "1.1.26";
}
