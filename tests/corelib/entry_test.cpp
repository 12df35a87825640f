#include <dlfcn.h>
#include <gtest/gtest.h>

#include "corelib/capi/zr_corelib.h"
#include "corelib/library.h"
#include "corelib/log/log_manager.h"
#include "corelib/system/platform_manager.h"

namespace {

using zr::log::LogManager;
using zr::system::PlatformManager;

TEST(Entry, InitAndCleanupByFlags) {
    EXPECT_STREQ(zr_corelib_version(), "1.1.26");
    for (int32_t flags :
         {0, ZR_CORELIB_DEBUG_MEMORY, ZR_CORELIB_LOG, ZR_CORELIB_LOG | ZR_CORELIB_DEBUG_MEMORY}) {
        ASSERT_TRUE(zr_corelib_init(flags));
        EXPECT_EQ(zr::corelib_init_flags(), flags);
        EXPECT_TRUE(PlatformManager::exists());
        EXPECT_EQ(LogManager::exists(), (flags & ZR_CORELIB_LOG) != 0);
        EXPECT_STREQ(zr_corelib_version(), "1.1.26");
        zr_corelib_cleanup();
        EXPECT_FALSE(PlatformManager::exists());
        EXPECT_FALSE(LogManager::exists());
        EXPECT_EQ(LogManager::instance(), nullptr);
        zr_corelib_cleanup();  // a second cleanup does nothing
    }
    EXPECT_STREQ(zr_corelib_version(), "1.1.26");
}

TEST(Entry, LogManagerGoesFirstAndDeliversWhatIsQueued) {
    ASSERT_TRUE(zr_corelib_init(ZR_CORELIB_LOG));
    ASSERT_TRUE(LogManager::exists());
    int delivered = 0;
    bool platformThere = false;
    LogManager::instance()->connect([&](zr::log::MessagePtr) {
        ++delivered;
        platformThere = PlatformManager::exists();
    });
    // Delivered by the worker or by the destructor, in both cases while the platform exists.
    LogManager::instance()->log("test", "bye", 5, __FILE__, __LINE__, __func__);
    zr_corelib_cleanup();
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(platformThere);
}

TEST(Entry, LoadsAsASharedLibrary) {
    void* lib = ::dlopen(ZR_CORELIB_SHARED, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto init = reinterpret_cast<bool (*)(int32_t)>(::dlsym(lib, "zr_corelib_init"));
    auto cleanup = reinterpret_cast<void (*)()>(::dlsym(lib, "zr_corelib_cleanup"));
    auto version = reinterpret_cast<const char* (*)()>(::dlsym(lib, "zr_corelib_version"));
    ASSERT_TRUE(init && cleanup && version);
    // Only the entry is exported.
    EXPECT_EQ(
        ::dlsym(lib, "_ZN2zr6system11join_pathERKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEES8_"),
        nullptr);
    EXPECT_STREQ(version(), "1.1.26");
    EXPECT_TRUE(init(ZR_CORELIB_LOG));
    cleanup();
    cleanup();
    EXPECT_TRUE(init(0));
    cleanup();
    // The library has its own copy of the state: ours was never touched.
    EXPECT_FALSE(PlatformManager::exists());
    ::dlclose(lib);
    // Nothing it exports pins it in memory: closed, it is gone.
    EXPECT_EQ(::dlopen(ZR_CORELIB_SHARED, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
