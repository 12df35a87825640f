/*
 * Checks a service table kept in a file, where each row scripts how start, stop and query behave
 * and which error codes they return. The fixture points the table at a path under a fresh folder
 * and clears it afterwards. put writes rows and remove deletes them, while start, stop and query
 * replay a row's script poll by poll. A last test checks that the clock's sleep hook advances a
 * stubbed tick source.
 */
#include "platform/os/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/clock.h"

namespace fs = std::filesystem;
namespace svc = platform::services;

namespace {

class ServiceTable : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vn_svc_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        // The sub folder does not exist yet, so the first successful put must create it.
        svc::set_table_path((dir_ / "sub" / "services.tbl").string());
    }
    void TearDown() override {
        svc::set_table_path("");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(ServiceTable, MissingTableIsEmptyAndScriptsPersist) {
    // With no table file, connecting still succeeds and every service is simply absent.
    EXPECT_EQ(svc::connect(), 0);
    EXPECT_EQ(svc::open("Plc Runtime"), svc::kErrorDoesNotExist);
    ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning}));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "services.tbl"));
    EXPECT_EQ(svc::open("plc runtime"), 0);  // names ignore case
    auto s = svc::get("PLC RUNTIME");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, svc::kRunning);
    // A name containing a tab, or an empty name, is rejected.
    EXPECT_FALSE(svc::put({.name = "bad\tname"}));
    EXPECT_FALSE(svc::put({.name = ""}));
    EXPECT_TRUE(svc::remove("Plc Runtime"));
    EXPECT_FALSE(svc::get("Plc Runtime"));
}

TEST_F(ServiceTable, StartAndStopFollowTheScript) {
    // With start_polls = 2, the first query after start reports start-pending and the second
    // running; stop_polls = -1 keeps a stop pending indefinitely.
    ASSERT_TRUE(svc::put({.name = "A", .start_polls = 2, .stop_polls = -1}));
    int32_t st = 0;
    // Stopping a service that is not running is refused, as is a second start while one is under
    // way.
    EXPECT_EQ(svc::stop("A"), svc::kErrorNotActive);
    EXPECT_EQ(svc::start("A"), 0);
    EXPECT_EQ(svc::start("A"), svc::kErrorAlreadyRunning);
    EXPECT_EQ(svc::query("A", st), 0);
    EXPECT_EQ(st, svc::kStartPending);
    EXPECT_EQ(svc::query("A", st), 0);
    EXPECT_EQ(st, svc::kRunning);
    EXPECT_EQ(svc::stop("A"), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(svc::query("A", st), 0);
        EXPECT_EQ(st, svc::kStopPending);  // stuck for ever
    }

    // A service that gives up during the start and stops again.
    ASSERT_TRUE(svc::put({.name = "B", .start_polls = 1, .start_result = svc::kStopped}));
    EXPECT_EQ(svc::start("B"), 0);
    EXPECT_EQ(svc::query("B", st), 0);
    EXPECT_EQ(st, svc::kStopped);
}

TEST_F(ServiceTable, ScriptedFailures) {
    ASSERT_TRUE(svc::put({.name = "Locked", .deny_access = true}));
    // Scripted codes come back unchanged from query, start and stop.
    ASSERT_TRUE(svc::put({.name = "Broken", .query_error = 6, .start_error = 1053, .stop_error = 1051}));
    int32_t st = 0;
    EXPECT_EQ(svc::open("Locked"), svc::kErrorAccessDenied);
    EXPECT_EQ(svc::query("Locked", st), svc::kErrorAccessDenied);
    EXPECT_EQ(svc::query("Broken", st), 6);
    EXPECT_EQ(svc::start("Broken"), 1053);
    EXPECT_EQ(svc::stop("Broken"), 1051);
    // A manager-wide error makes connect and open fail with that code until it is set back to 0.
    ASSERT_TRUE(svc::set_manager_error(1722));
    EXPECT_EQ(svc::connect(), 1722);
    EXPECT_EQ(svc::open("Broken"), 1722);
    ASSERT_TRUE(svc::set_manager_error(0));
    EXPECT_EQ(svc::connect(), 0);
}

TEST(Clock, SleepHookTakesNoRealTime) {
    uint64_t now = 1000;
    platform::set_tick_source([&] { return now; });
    platform::set_sleep_hook([&](uint32_t ms) { now += ms; });
    // The hook adds the requested time to the stubbed clock, so the sleep returns at once: 1000 +
    // 60000 = 61000.
    platform::sleep_ms(60000);
    EXPECT_EQ(platform::tick_ms(), 61000u);
    platform::set_sleep_hook(nullptr);
    platform::set_tick_source(nullptr);
    // With hook and source cleared, sleep_ms(0) runs on the real clock, which must not go
    // backwards.
    const uint64_t before = platform::tick_ms();
    platform::sleep_ms(0);
    EXPECT_GE(platform::tick_ms(), before);
}

}  // namespace
